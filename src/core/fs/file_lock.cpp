/*
 * Opens a lock file and keeps an exclusive flock on its descriptor while a FileLock owns it. Both
 * acquire functions hand the descriptor to a FileLock before they try to lock, so a failure or a
 * timeout closes it too. One waits inside flock, the other polls up to a deadline. Releasing
 * leaves the lock file on disk.
 */
#include "core/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/fs/files.hpp"

namespace vorn::core::fs {

namespace {

Result<int> open_lock_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = create_folders(path.parent_path()); !made)
            return fail(made.error().wrap("无法锁定 " + display(path)));
    }
    int fd = -1;
    do {
        // O_NOFOLLOW refuses a path whose last part is a link. O_CLOEXEC keeps the descriptor out
        // of executed programs, which would otherwise share the lock.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno).wrap("无法锁定 " + display(path)));
    return fd;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    // A moved-from or already released lock holds -1, so releasing again does nothing.
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(std::move(fd.error()));
    FileLock lock(*fd);
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno).wrap("无法锁定 " + display(path)));
    }
    return lock;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(std::move(fd.error()));
    FileLock lock(*fd);
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(os_error(errno).wrap("无法锁定 " + display(path)));
        // Checked after a try, so a wait of 0 still makes one. With 25 ms the tries come at about
        // 0, 10, 20 and 30 ms.
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<FileLock>();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vorn::core::fs
