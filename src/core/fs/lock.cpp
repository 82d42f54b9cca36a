/*
 * Takes and gives up exclusive flock locks. Both lock functions open a descriptor of their own
 * through open_lock and then ask for the lock on it. Only a descriptor that got the lock goes into
 * a FileLock, which closes it on release; after a failure it is closed at once.
 */
#include "core/fs/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/files.hpp"

namespace vorn::core::fs {

namespace {

Result<int> open_lock(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno).wrap("无法打开锁文件 " + display(path)));
    return fd;
}

}  // namespace

// The source is left with -1, so its destructor neither unlocks nor closes what moved here.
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
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Result<FileLock> lock_file(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return fail(std::move(fd.error()));
    int rc;
    do rc = ::flock(*fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before close, which may overwrite errno.
        int e = errno;
        ::close(*fd);
        return fail(os_error(e).wrap("无法锁定 " + display(path)));
    }
    return FileLock(*fd);
}

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return fail(std::move(fd.error()));
    int rc;
    do rc = ::flock(*fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(*fd);
        // Held elsewhere is a successful answer without a lock, not an error.
        if (e == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(os_error(e).wrap("无法锁定 " + display(path)));
    }
    return std::optional<FileLock>(FileLock(*fd));
}

}  // namespace vorn::core::fs
