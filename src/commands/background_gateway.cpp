#include "commands/background_gateway.hpp"

#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <system_error>
#include <thread>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::commands {

namespace {

constexpr std::chrono::milliseconds exec_wait{2000};

std::filesystem::path pid_file(const std::filesystem::path& dir) { return dir / gateway_pid_file_name; }

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// The same file, comparing canonical paths where they resolve.
bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec1, ec2;
    auto ca = std::filesystem::weakly_canonical(a, ec1);
    auto cb = std::filesystem::weakly_canonical(b, ec2);
    if (!ec1 && !ec2) return ca == cb;
    return a == b;
}

core::Result<std::filesystem::path> program_of(const DaemonOptions& options) {
    if (options.program) return *options.program;
    return locate_cli_program();
}

// The recorded id as a process we could signal: 1 .. INT_MAX (0 and values past pid_t would
// address process groups or every process).
std::optional<pid_t> usable_pid(std::uint32_t id) {
    if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(id);
}

}  // namespace

std::optional<std::uint32_t> parse_gateway_pid(std::string_view text) {
    std::string_view t = core::text::trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

core::Result<std::filesystem::path> locate_cli_program() {
    auto self = core::process::exe_path(core::process::current_pid());
    if (!self) return core::fail(std::move(self.error()).wrap("无法定位当前可执行文件"));
    if (!core::process::is_program_file(self->filename().string(), desktop_program_name)) return *self;
    auto cli = self->parent_path() / cli_program_name;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(cli, ec)))
        return core::fail("未找到 " + cli.string() + "（应与主程序同目录）");
    return cli;
}

bool is_gateway_process(pid_t pid, const std::filesystem::path& program) {
    if (pid <= 0 || !core::process::is_alive(pid)) return false;
    auto exe = core::process::exe_path(pid);
    if (!exe || !same_program(*exe, program)) return false;
    auto args = core::process::cmdline(pid);
    return args && args->size() == 2 && (*args)[1] == "serve";
}

std::optional<pid_t> gateway_daemon_pid(const std::filesystem::path& config_dir, const DaemonOptions& options) {
    auto file = pid_file(config_dir);
    auto text = core::fs::read_file(file);
    if (!text) return std::nullopt;
    auto id = parse_gateway_pid(*text);
    if (!id) return std::nullopt;
    auto pid = usable_pid(*id);
    auto program = program_of(options);
    if (pid && program && is_gateway_process(*pid, *program)) return *pid;
    remove_quietly(file);
    return std::nullopt;
}

bool gateway_daemon_running(const std::filesystem::path& config_dir, const DaemonOptions& options) {
    return gateway_daemon_pid(config_dir, options).has_value();
}

core::Status start_gateway_daemon(const std::filesystem::path& config_dir, const DaemonOptions& options) {
    if (gateway_daemon_running(config_dir, options)) return core::ok();
    auto program = program_of(options);
    if (!program) return core::fail(program.error());
    core::process::DetachOptions detach;
    detach.env = {{"VORN_CONFIG_DIR", config_dir.string()}};
    auto pid = core::process::spawn_detached({program->string(), "serve"}, detach);
    if (!pid) return core::fail(std::move(pid.error()).wrap("后台启动 vorn-cli serve 失败"));
    // The id is known before the new process has replaced its image; until it has, it would
    // not pass the identity check and a check in between would take it for a stranger.
    auto deadline = std::chrono::steady_clock::now() + exec_wait;
    while (std::chrono::steady_clock::now() < deadline && core::process::is_alive(*pid) &&
           !is_gateway_process(*pid, *program))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (auto st = core::fs::create_folders(config_dir); !st) return st;
    return core::fs::write_atomic(pid_file(config_dir), std::to_string(*pid));
}

void stop_gateway_daemon(const std::filesystem::path& config_dir, const DaemonOptions& options) {
    auto file = pid_file(config_dir);
    auto text = core::fs::read_file(file);
    if (!text) return;
    if (auto id = parse_gateway_pid(*text)) {
        auto pid = usable_pid(*id);
        auto program = program_of(options);
        if (pid && program && is_gateway_process(*pid, *program)) (void)core::process::terminate(*pid, options.stop_grace);
    }
    remove_quietly(file);
}

std::optional<std::filesystem::path> process_config_dir(pid_t pid) {
    auto bytes = core::fs::read_file("/proc/" + std::to_string(pid) + "/environ");
    if (!bytes) return std::nullopt;
    std::optional<std::string> vorn_dir, home;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        if (entry.starts_with("VORN_CONFIG_DIR=")) vorn_dir = std::string(entry.substr(16));
        else if (entry.starts_with("HOME=")) home = std::string(entry.substr(5));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    auto dir = core::os::config_dir_for(vorn_dir, home);
    if (!dir) return std::nullopt;
    return *dir;
}

std::vector<pid_t> stop_folder_gateways(const std::filesystem::path& config_dir, pid_t caller,
                                        const DaemonOptions& options) {
    auto program = program_of(options);
    if (!program) return {};
    const uid_t me = ::getuid();
    std::vector<pid_t> ours;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto id = parse_gateway_pid(name);
        if (!id || name.front() == '+') continue;
        auto pid = usable_pid(*id);
        if (!pid || *pid == caller) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        if (!is_gateway_process(*pid, *program)) continue;
        auto dir = process_config_dir(*pid);
        if (!dir || !same_program(*dir, config_dir)) continue;
        ours.push_back(*pid);
    }
    std::vector<pid_t> ended;
    for (pid_t pid : ours)
        if (core::process::terminate(pid, options.stop_grace)) ended.push_back(pid);
    return ended;
}

}  // namespace vorn::commands
