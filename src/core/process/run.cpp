#include "core/process/run.hpp"

#include "core/blocking_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/process/env.hpp"

extern char** environ;

namespace vorn::core::process {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kResetSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Head, then a ring of the last bytes.
class Collector {
public:
    explicit Collector(CaptureLimits l) : limits_(l) {}

    void append(const char* p, std::size_t n) {
        captured_.total += n;
        captured_.line_feeds += static_cast<std::uint64_t>(std::count(p, p + n, '\n'));
        std::size_t room = limits_.head_bytes - std::min(limits_.head_bytes, captured_.head.size());
        std::size_t h = std::min(room, n);
        captured_.head.append(p, h);
        p += h;
        n -= h;
        if (n == 0 || limits_.tail_bytes == 0) return;
        if (ring_.size() < limits_.tail_bytes) {
            std::size_t add = std::min(n, limits_.tail_bytes - ring_.size());
            ring_.append(p, add);
            p += add;
            n -= add;
            if (n == 0) return;
        }
        // The ring is full: overwrite the oldest bytes.
        if (n >= ring_.size()) {
            ring_.assign(p + n - ring_.size(), ring_.size());
            start_ = 0;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            ring_[start_] = p[i];
            start_ = (start_ + 1) % ring_.size();
        }
    }

    Captured finish() && {
        captured_.tail = ring_.substr(start_) + ring_.substr(0, start_);
        return std::move(captured_);
    }

private:
    CaptureLimits limits_;
    Captured captured_;
    std::string ring_;
    std::size_t start_ = 0;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

// Our environment (the one we started with, changed by the process overlay) with the run's
// own changes applied, as "NAME=value" strings.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        if (vars.emplace(name, std::string(kv.substr(eq + 1))).second) order.push_back(name);
    }
    auto apply = [&](const std::vector<std::pair<std::string, std::optional<std::string>>>& list) {
        for (const auto& [name, value] : list) {
            if (value) {
                if (vars.insert_or_assign(name, *value).second) order.push_back(name);
            } else {
                vars.erase(name);
            }
        }
    };
    apply(process_env_overlay());
    apply(changes);
    std::vector<std::string> out;
    for (const auto& name : order) {
        // A name removed and set again is listed twice in `order`: written once.
        auto it = vars.find(name);
        if (it == vars.end()) continue;
        out.push_back(name + "=" + it->second);
        vars.erase(it);
    }
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

Error start_error(const std::string& program, int e) { return os_error(e).wrap("failed to start " + program); }

// The process groups of the programs run() is waiting for, so that they can be ended with us.
// Plain atomics only: end_running_programs() reads them from a signal handler.
constexpr std::size_t kRunSlots = 128;
std::atomic<pid_t> g_running[kRunSlots];
std::atomic<bool> g_ending{false};

// The slot that now holds `pid`, or kRunSlots when all are taken (the run is then not noted).
std::size_t note_running(pid_t pid) {
    for (std::size_t i = 0; i < kRunSlots; ++i) {
        pid_t empty = 0;
        if (g_running[i].compare_exchange_strong(empty, pid)) return i;
    }
    return kRunSlots;
}

void forget_running(std::size_t slot) {
    if (slot < kRunSlots) g_running[slot].store(0);
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false at the end of the stream or on an error.
bool drain(int fd, Collector& c) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            c.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

void record_status(int status, RunResult& r) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

std::optional<stdfs::path> find_program_in(std::string_view name, std::string_view dirs) {
    if (name.empty()) return std::nullopt;
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        stdfs::path candidate = stdfs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<stdfs::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (::access(p.c_str(), X_OK) == 0) return stdfs::path(p);
        return std::nullopt;
    }
    const auto path = process_env("PATH");
    return find_program_in(name, path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin"));
}

void end_running_programs() noexcept {
    g_ending.store(true);
    for (auto& slot : g_running) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
}

bool ending_programs() noexcept { return g_ending.load(); }

Result<RunResult> run(const std::vector<std::string>& argv_in, const RunOptions& opt) {
    expect_blocking_allowed("process::run");
    if (argv_in.empty() || argv_in[0].empty()) return fail("failed to start a program: no program given");
    const std::string& program = argv_in[0];
    if (g_ending.load()) return fail(start_error(program, ECANCELED));
    auto resolved = find_program(program);
    if (!resolved) return fail(start_error(program, ENOENT));

    std::vector<std::string> argv_store = argv_in;
    std::vector<std::string> env_store = build_env(opt.env);
    auto argv = c_strings(argv_store);
    auto envp = c_strings(env_store);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(start_error(program, errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(start_error(program, errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    Fd in_parent, in_child;
    if (opt.stdin_bytes) {
        // A socket pair, so that writing to a reader that went away gives EPIPE, never SIGPIPE.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(start_error(program, errno));
        in_parent = Fd(sv[0]);
        in_child = Fd(sv[1]);
        ::shutdown(sv[0], SHUT_RD);
    } else {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(start_error(program, errno));
        in_child = Fd(fd);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    for (const auto& [ours, theirs] : opt.pass_fds) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    std::string cwd_store;
    if (opt.cwd) {
        cwd_store = opt.cwd->string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd_store.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : kResetSignals) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A new session also makes a new process group; glibc refuses a spawn that asks for both.
    short group_flag = POSIX_SPAWN_SETPGROUP;
    if (opt.new_session) group_flag = POSIX_SPAWN_SETSID;
    else posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(start_error(program, rc));
    // Noted until it has been reaped; a program started while we are ending is ended at once.
    struct Noted {
        std::size_t slot;
        ~Noted() { forget_running(slot); }
    } noted{note_running(pid)};
    if (g_ending.load()) ::kill(-pid, SIGKILL);
    out_w.reset();
    err_w.reset();
    in_child.reset();

    set_nonblocking(out_r.fd);
    set_nonblocking(err_r.fd);
    if (in_parent) set_nonblocking(in_parent.fd);
    Fd pidfd(pidfd_open(pid));

    RunResult result;
    Collector out_c(opt.limits), err_c(opt.limits);
    std::string_view pending_in = opt.stdin_bytes ? std::string_view(*opt.stdin_bytes) : std::string_view();
    if (in_parent && pending_in.empty()) in_parent.reset();
    bool reaped = false;

    const auto start = Clock::now();
    const auto never = Clock::time_point::max();
    const auto deadline = opt.timeout ? start + *opt.timeout : never;
    bool killing = false;
    bool sigkill_sent = false;
    auto term_deadline = never;
    auto pipe_deadline = never;

    auto send_kill = [&] {
        ::kill(-pid, SIGKILL);
        if (!reaped) ::kill(pid, SIGKILL);
        sigkill_sent = true;
        pipe_deadline = Clock::now() + opt.pipe_grace;
    };
    auto begin_kill = [&] {
        killing = true;
        if (opt.term_grace) {
            ::kill(-pid, SIGTERM);
            if (!reaped) ::kill(pid, SIGTERM);
            term_deadline = Clock::now() + *opt.term_grace;
        } else {
            send_kill();
        }
    };
    auto try_reap = [&] {
        if (reaped) return;
        int status = 0;
        pid_t w;
        do w = ::waitpid(pid, &status, WNOHANG);
        while (w < 0 && errno == EINTR);
        if (w == pid) {
            record_status(status, result);
            reaped = true;
            pidfd.reset();
        } else if (w < 0) {
            reaped = true;  // not ours to wait for any more (should not happen)
            pidfd.reset();
        }
    };

    for (;;) {
        try_reap();
        if (reaped && !out_r && !err_r) break;
        auto now = Clock::now();
        if (!killing) {
            if (opt.stop && opt.stop->load()) {
                result.stopped = true;
                begin_kill();
            } else if (now >= deadline) {
                result.timed_out = true;
                begin_kill();
            }
        }
        if (killing && !sigkill_sent && now >= term_deadline) send_kill();
        if (sigkill_sent && now >= pipe_deadline) {
            result.output_complete = !out_r && !err_r;
            break;
        }

        auto wake = !killing ? deadline : (!sigkill_sent ? term_deadline : pipe_deadline);
        milliseconds wait = wake == never ? milliseconds(-1)
                                          : std::max(milliseconds(0), std::chrono::ceil<milliseconds>(wake - now));
        auto cap = [&](milliseconds c) { wait = (wait.count() < 0) ? c : std::min(wait, c); };
        if (opt.stop && !killing) cap(milliseconds(50));
        if (!reaped && !pidfd) cap(milliseconds(20));
        if (killing && !reaped) cap(milliseconds(20));

        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (out_r) { i_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r) { i_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_parent) { i_in = n; fds[n++] = {in_parent.fd, POLLOUT, 0}; }
        if (pidfd && !reaped) { i_pid = n; fds[n++] = {pidfd.fd, POLLIN, 0}; }
        int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (i_out >= 0 && fds[i_out].revents && !drain(out_r.fd, out_c)) out_r.reset();
        if (i_err >= 0 && fds[i_err].revents && !drain(err_r.fd, err_c)) err_r.reset();
        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & (POLLERR | POLLHUP)) {
                in_parent.reset();
            } else {
                ssize_t w = ::send(in_parent.fd, pending_in.data(), pending_in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) pending_in.remove_prefix(static_cast<std::size_t>(w));
                else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) in_parent.reset();
                if (pending_in.empty()) in_parent.reset();
            }
        }
        (void)i_pid;  // a readable pidfd is handled by try_reap at the top
    }

    in_parent.reset();
    out_r.reset();
    err_r.reset();
    if (!reaped) {
        if (!sigkill_sent) ::kill(pid, SIGKILL);
        int status = 0;
        pid_t w;
        do w = ::waitpid(pid, &status, 0);
        while (w < 0 && errno == EINTR);
        if (w == pid) record_status(status, result);
    }
    result.out = std::move(out_c).finish();
    result.err = std::move(err_c).finish();
    return result;
}

Result<RunResult> run_shell(std::string_view command, const RunOptions& options, bool login) {
    if (auto bash = find_program("bash"))
        return run({bash->string(), login ? "-lc" : "-c", std::string(command)}, options);
    return run({"/bin/sh", "-c", std::string(command)}, options);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv_in, const DetachOptions& opt) {
    expect_blocking_allowed("process::spawn_detached");
    if (argv_in.empty() || argv_in[0].empty()) return fail("failed to start a program: no program given");
    const std::string& program = argv_in[0];
    auto resolved = find_program(program);
    if (!resolved) return fail(start_error(program, ENOENT));
    const std::string path = resolved->string();
    std::vector<std::string> argv_store = argv_in;
    std::vector<std::string> env_store = build_env(opt.env);
    auto argv = c_strings(argv_store);
    auto envp = c_strings(env_store);
    const std::string cwd = opt.cwd ? opt.cwd->string() : std::string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(start_error(program, errno));
    // Messages up the pipe: {1, pid} from the middle process, {2, errno} when its fork failed,
    // {3, errno} when the program could not be started.
    pid_t middle = ::fork();
    if (middle < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(start_error(program, e));
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        ::setsid();
        pid_t child = ::fork();
        if (child < 0) {
            int msg[2] = {2, errno};
            (void)!::write(report[1], msg, sizeof msg);
            ::_exit(1);
        }
        if (child == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
                if (null_fd > 2) ::close(null_fd);
            }
            sigset_t empty;
            sigemptyset(&empty);
            ::sigprocmask(SIG_SETMASK, &empty, nullptr);
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            for (int s : kResetSignals) ::sigaction(s, &dfl, nullptr);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
                int msg[2] = {3, errno};
                (void)!::write(report[1], msg, sizeof msg);
                ::_exit(127);
            }
            ::execve(path.c_str(), argv.data(), envp.data());
            int msg[2] = {3, errno};
            (void)!::write(report[1], msg, sizeof msg);
            ::_exit(127);
        }
        int msg[2] = {1, static_cast<int>(child)};
        (void)!::write(report[1], msg, sizeof msg);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t started = -1;
    int failure = 0;
    for (;;) {
        int msg[2];
        ssize_t n = ::read(report[0], msg, sizeof msg);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof msg)) break;
        if (msg[0] == 1) started = msg[1];
        else failure = msg[1] ? msg[1] : EIO;
    }
    ::close(report[0]);
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure) return fail(start_error(program, failure));
    if (started <= 0) return fail(start_error(program, EIO));
    return started;
}

std::vector<stdfs::path> path_folders() {
    std::vector<stdfs::path> out;
    const auto path = process_env("PATH");
    if (!path) return out;
    std::string_view dirs = *path;
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        if (std::string_view dir = dirs.substr(0, colon); !dir.empty()) out.emplace_back(std::string(dir));
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

bool is_executable_file(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<stdfs::path> find_in_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& dir : path_folders()) {
        stdfs::path candidate = dir / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

bool is_program_file(std::string_view file_name, std::string_view program) { return file_name == program; }

}  // namespace vorn::core::process
