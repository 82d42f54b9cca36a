#include "cli/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/fs/files.hpp"
#include "core/process/run.hpp"

namespace vorn::cli {

namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void note_signal(int) {
    int saved = errno;
    int fd = g_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

extern "C" void end_with_children(int sig) {
    core::process::end_running_programs();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // delivered with its default action once this handler returns
}

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void end_children_with_us() {
    struct sigaction action {};
    action.sa_handler = end_with_children;
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals) sigaddset(&action.sa_mask, sig);
    for (int sig : ending_signals) ::sigaction(sig, &action, nullptr);
}

struct InterruptWait::Saved {
    int read_fd = -1;
    int write_fd = -1;
    struct sigaction old_int {};
    struct sigaction old_term {};
    struct sigaction old_hup {};
    bool int_set = false;
    bool term_set = false;
    bool hup_set = false;
};

core::Result<std::unique_ptr<InterruptWait>> InterruptWait::install() {
    auto saved = std::make_unique<Saved>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return core::fail(core::fs::os_error(errno));
    saved->read_fd = fds[0];
    saved->write_fd = fds[1];
    // The reading end blocks; only the handler's write must never block.
    ::fcntl(saved->read_fd, F_SETFL, ::fcntl(saved->read_fd, F_GETFL) & ~O_NONBLOCK);
    g_write_fd.store(saved->write_fd);

    std::unique_ptr<InterruptWait> wait(new InterruptWait());
    wait->saved_ = std::move(saved);
    Saved& s = *wait->saved_;

    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &s.old_int) != 0) return core::fail(core::fs::os_error(errno));
    s.int_set = true;
    if (::sigaction(SIGTERM, &action, &s.old_term) != 0) return core::fail(core::fs::os_error(errno));
    s.term_set = true;
    if (::sigaction(SIGHUP, &action, &s.old_hup) != 0) return core::fail(core::fs::os_error(errno));
    s.hup_set = true;
    return wait;
}

InterruptWait::~InterruptWait() {
    if (!saved_) return;
    if (saved_->int_set) ::sigaction(SIGINT, &saved_->old_int, nullptr);
    if (saved_->term_set) ::sigaction(SIGTERM, &saved_->old_term, nullptr);
    if (saved_->hup_set) ::sigaction(SIGHUP, &saved_->old_hup, nullptr);
    g_write_fd.store(-1);
    ::close(saved_->read_fd);
    ::close(saved_->write_fd);
}

void InterruptWait::wait() {
    char byte = 0;
    for (;;) {
        ssize_t n = ::read(saved_->read_fd, &byte, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe failed: nothing more can arrive, do not spin
    }
}

}  // namespace vorn::cli
