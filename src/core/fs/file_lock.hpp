#pragma once
// The one file lock of the program: an exclusive `flock` on a lock file, held while the object
// lives. Every lock between our programs (the desktop program and `vorn-cli` share folders) is
// this one. Two holders in one process exclude each other too, since each opens the file anew.

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace vorn::core::fs {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens (creating it, mode 0600, and its missing parent folders) and locks `path`, waiting
    // as long as another holder keeps it. Errors: "无法锁定 {path}" with the system's cause.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // As acquire, but gives up after `wait`: nullopt when the lock is still held elsewhere.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                       std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    // Unlocks and closes now (the destructor does the same).
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vorn::core::fs
