#pragma once
// The one advisory file lock: an exclusive flock(2) on a lock file, held while the object lives.
//
// Every lock between processes that share a configuration folder goes through this (the desktop
// program and vorn-cli work on the same files). The lock file is created owner-only when
// missing and is never removed; its descriptor is close-on-exec, so a child started while the
// lock is held does not keep it. Within one process two FileLock objects on one file exclude
// each other as two processes do. Blocking: never call `acquire` on an I/O thread.

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace vorn::core::fs {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits until the lock on `path` is ours. Errors: the system's text of opening the file
    // ("No such file or directory (os error 2)" when its folder is missing) or of the lock.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // Takes the lock when nobody holds it; nullopt when another holder has it.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    // Gives the lock up early (the destructor does the same).
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vorn::core::fs
