#include "core/process/pid.hpp"

#include "core/blocking_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vorn::core::process {

pid_t current_pid() { return ::getpid(); }

namespace {

// 'Z' for a zombie, 'X' dead, 0 when the stat file cannot be read.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

// Reaps `pid` if it is a child of ours that has ended; true when it was reaped or is not ours.
void reap_if_child(pid_t pid) {
    int status;
    (void)::waitpid(pid, &status, WNOHANG);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Field 22 (starttime, clock ticks since boot); the fields after the name start at 3.
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i < 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    std::ifstream stat("/proc/stat");
    long long boot = -1;
    while (std::getline(stat, line))
        if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
           std::chrono::milliseconds(static_cast<long long>(ticks * 1000ULL / static_cast<unsigned long long>(hz)));
}

bool is_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    char st = proc_state(pid);
    return st != 'Z' && st != 'X';
}

Result<std::filesystem::path> exe_path(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(os_error(errno).wrap("cannot read " + link));
    buf.resize(static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (buf.size() > deleted.size() && buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    return std::filesystem::path(buf);
}

Result<std::vector<std::string>> cmdline(pid_t pid) {
    expect_blocking_allowed("process::cmdline");
    std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    // Read with the system's calls: a process that ends while it is read fails the read
    // (ESRCH), which is an error here like any other.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno).wrap("cannot read " + file));
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(os_error(e).wrap("cannot read " + file));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> args;
    std::string cur;
    for (char c : bytes) {
        if (c == '\0') {
            args.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) args.push_back(std::move(cur));
    return args;
}

bool terminate(pid_t pid, std::chrono::milliseconds grace) {
    expect_blocking_allowed("process::terminate");
    if (!is_alive(pid)) {
        reap_if_child(pid);
        return true;
    }
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        reap_if_child(pid);
        if (!is_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100; ++i) {
        reap_if_child(pid);
        if (!is_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void kill_tree(pid_t pgid) {
    if (pgid <= 0) return;
    ::kill(-pgid, SIGKILL);
    ::kill(pgid, SIGKILL);
}

}  // namespace vorn::core::process
