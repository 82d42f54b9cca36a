#include "core/os/launchers.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/text/shell_quote.hpp"

namespace vorn::core::os {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

std::string export_line(std::string_view name, std::string_view value) {
    return "export " + std::string(name) + "=" + core::text::shell_single_quote(value) + "\n";
}

// Written owner-only, then made executable by its owner; a script that holds these bytes
// already is left as it is (its mode set when it is not that).
core::Status write_script(const stdfs::path& path, const std::string& text) {
    if (!fs::holds_exactly(path, text)) {
        fs::ReplaceOptions options;
        options.secret = true;
        if (auto w = fs::write_atomic(path, text, options); !w) return w;
    } else if (auto mode = fs::file_mode(path); mode && *mode == 0700) {
        return core::ok();
    }
    if (::chmod(path.c_str(), 0700) != 0) return core::fail(fs::os_error(errno).wrap("无法设置权限 " + fs::display(path)));
    return core::ok();
}

}  // namespace

std::string claude_launcher_text(std::string_view base_url, std::string_view auth_token) {
    return "#!/bin/sh\n" + export_line("ANTHROPIC_BASE_URL", base_url) + export_line("ANTHROPIC_AUTH_TOKEN", auth_token) +
           "unset ANTHROPIC_API_KEY CLAUDE_CODE_API_KEY\n"
           "exec claude \"$@\"\n";
}

std::string codex_launcher_text(std::string_view base_url, std::string_view auth_token) {
    const std::string v1 = std::string(base_url) + "/v1";
    return "#!/bin/sh\n" + export_line("OPENAI_BASE_URL", v1) + export_line("OPENAI_API_BASE", v1) +
           export_line("OPENAI_API_KEY", auth_token) + "exec codex \"$@\"\n";
}

core::Status write_client_launchers(const stdfs::path& dir, std::string_view base_url, std::string_view auth_token) {
    const std::string claude = claude_launcher_text(base_url, auth_token);
    const std::string codex = codex_launcher_text(base_url, auth_token);
    if (auto s = write_script(dir / kClaudeLauncherFile, claude); !s) return s;
    return write_script(dir / kCodexLauncherFile, codex);
}

}  // namespace vorn::core::os
