#include "core/os/autostart.hpp"

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/process/env.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::core::os {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kFailed = "开机启动注册失败";

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
    // The quoting rule of Exec first...
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // ...then the escapes of a string value, which the reader undoes before it.
    std::string out;
    out.reserve(quoted.size());
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry_text(const stdfs::path& exe_path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VORN\n"
           "Exec=" +
           desktop_exec_argument(fs::display(exe_path)) +
           "\n"
           "Terminal=false\n";
}

core::Result<stdfs::path> autostart_entry_path() {
    if (auto xdg = core::process::process_env("XDG_CONFIG_HOME"); xdg && stdfs::path(*xdg).is_absolute())
        return stdfs::path(*xdg) / "autostart" / "vorn.desktop";
    auto home = core::os::home_dir();
    if (!home) return core::fail("无法解析用户主目录");
    return *home / ".config" / "autostart" / "vorn.desktop";
}

core::Status write_autostart_entry(bool enabled, const stdfs::path& exe_path) {
    auto path = autostart_entry_path();
    if (!path) return core::fail(std::move(path.error()).wrap(std::string(kFailed)));
    core::Status done;
    if (enabled) {
        done = fs::create_folders(path->parent_path());
        if (done) done = fs::write_atomic(*path, autostart_entry_text(exe_path));
    } else {
        done = fs::remove_file(*path);
    }
    if (!done) return core::fail(std::move(done.error()).wrap(std::string(kFailed)));
    return core::ok();
}

}  // namespace vorn::core::os
