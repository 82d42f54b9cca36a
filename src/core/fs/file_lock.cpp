#include "core/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/files.hpp"

namespace vorn::core::fs {

namespace {

Result<int> open_lock_file(const std::filesystem::path& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        return fail(os_error(errno));
    }
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(fd.error());
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(*fd);
        return fail(os_error(e));
    }
    return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(fd.error());
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(*fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(os_error(e));
    }
    return std::optional<FileLock>(FileLock(*fd));
}

}  // namespace vorn::core::fs
