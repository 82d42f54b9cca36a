#include "agent/run/sandbox.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os/launchers.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::agent {

namespace stdfs = std::filesystem;
namespace process = core::process;

namespace {

// The descriptor number bwrap reads its seccomp filter from.
constexpr int filter_fd_number = 3;

stdfs::path resolved(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path r = stdfs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

bool is_under(const stdfs::path& inner, const stdfs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i) return false;
    return true;
}

bool exists_here(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

bool is_plain_dir(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(stdfs::symlink_status(p, ec));
}

// The words whose presence in a variable's name (in any case) says it holds a secret.
constexpr std::string_view key_words[] = {"KEY", "TOKEN", "SECRET", "PASSW", "CREDENTIAL", "AUTH"};

// The filter: Unix sockets (a socket file is reachable by its path through a read-only mount)
// and io_uring (which opens sockets of its own) are refused.
core::Result<int> make_filter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return core::fail("seccomp_init failed");
    struct Release {
        scmp_filter_ctx c;
        ~Release() { seccomp_release(c); }
    } release{ctx};
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
    if (rc != 0) return core::fail("seccomp rule: " + std::string(std::strerror(-rc)));
    int fd = ::memfd_create("vorn-sandbox-filter", MFD_CLOEXEC);
    if (fd < 0) return core::fail("memfd_create: " + std::string(std::strerror(errno)));
    if (fd == filter_fd_number) {
        // dup2 onto the same number would keep close-on-exec: move it.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, filter_fd_number + 1);
        ::close(fd);
        if (moved < 0) return core::fail("fcntl: " + std::string(std::strerror(errno)));
        fd = moved;
    }
    rc = seccomp_export_bpf(ctx, fd);
    if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return core::fail("seccomp_export_bpf: " + std::string(std::strerror(rc ? -rc : errno)));
    }
    return fd;
}

// A private temporary folder for one command.
core::Result<stdfs::path> make_temp_dir() {
    std::error_code ec;
    stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (resolved(base) / "vorn-cmd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return core::fail("mkdtemp: " + std::string(std::strerror(errno)));
    return stdfs::path(pattern);
}

void add(std::vector<std::string>& argv, std::initializer_list<std::string_view> words) {
    for (auto w : words) argv.emplace_back(w);
}

// The protection of the working folder's repository in the project confinement. A repository
// folder with its hooks, configuration and info keeps them read-only; any other form (no
// repository, a .git file or link, a part missing or a link) makes .git read-only as a whole or,
// where there is none, covers its name with an empty read-only folder so that none can be made.
void protect_repository(const stdfs::path& work, std::vector<std::string>& argv, std::vector<stdfs::path>& made) {
    const stdfs::path git = work / ".git";
    if (!exists_here(git)) {
        add(argv, {"--tmpfs", git.string(), "--remount-ro", git.string()});
        made.push_back(git);
        return;
    }
    if (!is_plain_dir(git)) {
        add(argv, {"--ro-bind", git.string(), git.string()});
        return;
    }
    // The parts that must be there (hooks, config, info) and those kept only where they are.
    struct Part {
        const char* name;
        bool required;
    };
    std::vector<stdfs::path> parts;
    for (const Part part : {Part{"hooks", true}, Part{"config", true}, Part{"info", true}, Part{"modules", false},
                            Part{"config.worktree", false}}) {
        const stdfs::path p = git / part.name;
        const bool there = exists_here(p);
        if (!there && !part.required) continue;
        std::error_code ec;
        if (!there || stdfs::is_symlink(stdfs::symlink_status(p, ec))) {
            add(argv, {"--ro-bind", git.string(), git.string()});
            return;
        }
        parts.push_back(p);
    }
    for (const auto& p : parts) add(argv, {"--ro-bind", p.string(), p.string()});
}

}  // namespace

bool is_key_variable(std::string_view name) {
    const std::string upper = core::text::ascii_upper(name);
    if (upper.starts_with("GIT_CONFIG_KEY_")) return false;  // a configuration key's name
    for (std::string_view word : key_words)
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

std::vector<stdfs::path> hidden_paths(const ScreenPlace& place) {
    std::vector<stdfs::path> candidates;
    if (!place.config_dir.empty()) {
        const SecretFiles secrets(place);
        candidates = secrets.files();
        const stdfs::path config = resolved(place.config_dir);
        candidates.push_back(config / std::string(core::os::kClaudeLauncherFile));
        candidates.push_back(config / std::string(core::os::kCodexLauncherFile));
        candidates.push_back(config / "me-chats");
    }
    if (!place.home.empty()) {
        // The folders of the files a takeover writes a key into.
        for (const auto& client : routing::known_clients()) {
            if (!client.settings_path || !client.settings_path->starts_with("~/")) continue;
            std::string_view rest = client.settings_path->substr(2);
            rest = rest.substr(0, rest.find('/'));
            if (!rest.empty()) candidates.push_back(place.home / std::string(rest));
        }
        candidates.push_back(place.home / ".claude");
        candidates.push_back(place.home / ".claude.json");
        candidates.push_back(place.home / ".codex");
    }
    std::vector<stdfs::path> out;
    for (const auto& c : candidates) {
        std::error_code ec;
        if (stdfs::exists(c, ec)) out.push_back(resolved(c));  // a dangling link covers nothing
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::vector<stdfs::path> outermost;
    for (const auto& p : out)
        if (outermost.empty() || !is_under(p, outermost.back())) outermost.push_back(p);
    return outermost;
}

std::string sandbox_missing_note(bool chinese, std::string_view reason) {
    const std::string why(reason);
    return chinese ? "命令沙箱无法启动（" + why + "），每条命令都要等你确认后才会执行。"
                   : "The command sandbox cannot start (" + why + "), so every command waits for your go-ahead.";
}

PreparedSandbox::PreparedSandbox(PreparedSandbox&& other) noexcept
    : argv_(std::move(other.argv_)),
      env_(std::move(other.env_)),
      filter_fd_(std::exchange(other.filter_fd_, -1)),
      temp_dir_(std::move(other.temp_dir_)),
      made_points_(std::move(other.made_points_)) {
    other.temp_dir_.clear();
    other.made_points_.clear();
}

PreparedSandbox& PreparedSandbox::operator=(PreparedSandbox&& other) noexcept {
    if (this != &other) {
        release();
        argv_ = std::move(other.argv_);
        env_ = std::move(other.env_);
        filter_fd_ = std::exchange(other.filter_fd_, -1);
        temp_dir_ = std::move(other.temp_dir_);
        made_points_ = std::move(other.made_points_);
        other.temp_dir_.clear();
        other.made_points_.clear();
    }
    return *this;
}

PreparedSandbox::~PreparedSandbox() { release(); }

void PreparedSandbox::release() {
    if (filter_fd_ >= 0) ::close(filter_fd_);
    filter_fd_ = -1;
    std::error_code ec;
    if (!temp_dir_.empty()) stdfs::remove_all(temp_dir_, ec);
    temp_dir_.clear();
    // A mount point bwrap had to make is an empty folder nothing could write into.
    for (const auto& p : made_points_) stdfs::remove(p, ec);
    made_points_.clear();
}

std::vector<std::pair<int, int>> PreparedSandbox::pass_fds() const {
    if (filter_fd_ < 0) return {};
    return {{filter_fd_, filter_fd_number}};
}

std::string_view PreparedSandbox::bash_prelude() {
    // The same names is_key_variable picks.
    static const std::string prelude = [] {
        std::string patterns;
        for (std::string_view word : key_words) patterns += (patterns.empty() ? "*" : "|*") + std::string(word) + "*";
        return "for __vorn_v in $(compgen -v); do case ${__vorn_v^^} in GIT_CONFIG_KEY_*) ;; " + patterns +
               ") unset \"$__vorn_v\" 2>/dev/null ;; esac; done; unset __vorn_v\n";
    }();
    return prelude;
}

core::Result<PreparedSandbox> prepare_sandbox(const CommandSandbox& sandbox) {
    const auto bwrap = process::find_program("bwrap");
    if (!bwrap) return core::fail("bwrap (bubblewrap) is not on PATH");
    PreparedSandbox s;
    auto temp = make_temp_dir();
    if (!temp) return core::fail(std::move(temp.error()));
    s.temp_dir_ = *temp;
    // The folder holds the command's temporary folder (writable) and the empty file that covers
    // each key file (read-only to the command, like everything outside "tmp").
    {
        std::error_code ec;
        stdfs::create_directory(s.temp_dir_ / "tmp", ec);
        if (ec) return core::fail("mkdir: " + ec.message());
        const int fd = ::open((s.temp_dir_ / "empty").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0400);
        if (fd < 0) return core::fail("open: " + std::string(std::strerror(errno)));
        ::close(fd);
    }
    auto filter = make_filter();
    if (!filter) return core::fail(std::move(filter.error()));
    s.filter_fd_ = *filter;

    const stdfs::path work = resolved(sandbox.place.work_dir);
    std::vector<std::string>& a = s.argv_;
    a.push_back(bwrap->string());
    add(a, {"--die-with-parent", "--new-session", "--unshare-all", "--unshare-user", "--disable-userns",
            "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--remount-ro", "/dev", "--proc", "/proc",
            "--ro-bind", "/proc/sys", "/proc/sys"});
    // The kernel's own switches stay out of reach, where the kernel has them.
    for (const char* f : {"/proc/sysrq-trigger", "/proc/sysrq"})
        if (exists_here(f)) add(a, {"--ro-bind", f, f});
    add(a, {"--bind", (s.temp_dir_ / "tmp").string(), (s.temp_dir_ / "tmp").string()});
    if (sandbox.confinement == Confinement::Project && !work.empty() && work != "/") {
        const stdfs::path git = work / ".git";
        std::error_code ec;
        if (stdfs::is_symlink(stdfs::symlink_status(git, ec))) {
            // A linked repository could be replaced by one of the command's own: the folder
            // stays read-only.
        } else {
            add(a, {"--bind", work.string(), work.string()});
            protect_repository(work, a, s.made_points_);
        }
    }
    for (const auto& p : hidden_paths(sandbox.place)) {
        if (is_plain_dir(p)) add(a, {"--tmpfs", p.string(), "--remount-ro", p.string()});
        else add(a, {"--ro-bind", (s.temp_dir_ / "empty").string(), p.string()});
    }
    add(a, {"--seccomp", std::to_string(filter_fd_number)});
    if (!work.empty()) add(a, {"--chdir", work.string()});
    a.emplace_back("--");

    for (const auto& [name, value] : process::process_environment())
        if (is_key_variable(name)) s.env_.emplace_back(name, std::nullopt);
    s.env_.emplace_back("TMPDIR", (s.temp_dir_ / "tmp").string());
    return s;
}

std::optional<std::string> sandbox_unavailable() {
    auto made = prepare_sandbox(CommandSandbox{Confinement::ReadOnly, ScreenPlace{"/", {}, {}}});
    if (!made) return made.error().message;
    const auto shell = process::find_program("sh");
    std::vector<std::string> argv = made->argv();
    argv.push_back(shell ? shell->string() : "/bin/sh");
    argv.insert(argv.end(), {"-c", "exit 0"});
    process::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    options.new_session = true;
    options.pass_fds = made->pass_fds();
    options.env = made->env();
    auto run = process::run(argv, options);
    if (!run) return run.error().causes.empty() ? run.error().message : run.error().causes.front();
    if (run->exit_code && *run->exit_code == 0) return std::nullopt;
    std::string err(core::text::trim(run->err.bytes()));
    if (const auto nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
    if (err.empty()) err = run->exit_code ? "bwrap exit " + std::to_string(*run->exit_code) : "bwrap did not finish";
    return err;
}

}  // namespace vorn::agent
