#include "core/os/open.hpp"

#include <string>
#include <vector>

#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"

namespace vorn::core::os {

namespace proc = core::process;
namespace stdfs = std::filesystem;

namespace {

// The words of `s` between runs of white space (every White_Space code point).
std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> words;
    for (;;) {
        s = core::text::trim_start(s);
        if (s.empty()) break;
        std::size_t end = 0;
        while (end < s.size()) {
            // Only at the start of a character: the rest beginning with white space ends the word.
            if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 &&
                core::text::trim_start(s.substr(end)).size() != s.size() - end)
                break;
            ++end;
        }
        words.emplace_back(s.substr(0, end));
        s.remove_prefix(end);
    }
    return words;
}

core::Result<std::string> absolute_text(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(p, ec);
    if (ec) return core::fail(core::fs::os_error(ec.value()).wrap("无法解析路径 " + core::fs::display(p)));
    return abs.native();
}

}  // namespace

core::Status open_in_explorer(const stdfs::path& target) {
    std::string arg = target.native();
    if (!core::text::ascii_istarts_with(arg, "http://") && !core::text::ascii_istarts_with(arg, "https://")) {
        auto abs = absolute_text(target);
        if (!abs) return core::fail(std::move(abs.error()));
        arg = std::move(*abs);
    }
    auto started = proc::spawn_detached({"xdg-open", arg});
    if (!started) return core::fail(std::move(started.error()));
    return core::ok();
}

core::Status open_with_editor(std::string_view command, const stdfs::path& path) {
    if (core::text::trim(command).empty()) return open_in_explorer(path);
    std::vector<std::string> argv = split_white_space(command);
    auto abs = absolute_text(path);
    if (!abs) return core::fail(std::move(abs.error()).wrap("无法启动编辑器"));
    argv.push_back(std::move(*abs));
    auto started = proc::spawn_detached(argv);
    if (!started) return core::fail(std::move(started.error()).wrap("无法启动编辑器"));
    return core::ok();
}

core::Status start_in_new_console(const stdfs::path& program, const stdfs::path& work_dir) {
    proc::DetachOptions options;
    options.cwd = work_dir;
    auto started = proc::spawn_detached({"x-terminal-emulator", "-e", program.native()}, options);
    if (!started) return core::fail(std::move(started.error()));
    return core::ok();
}

}  // namespace vorn::core::os
