#pragma once
// The one file lock every lock of the program uses: an exclusive flock on a lock file, held as
// long as the FileLock lives. The lock file is created (owner-only) when missing and never
// removed; its descriptor is close-on-exec, so started programs never inherit the lock.
//
// flock locks belong to the open file, so two FileLocks on one path exclude each other also
// inside one process (each opens the file anew).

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

    bool held() const { return fd_ >= 0; }
    // Releases the lock early (the destructor does the same).
    void release();

private:
    friend Result<FileLock> lock_file(const std::filesystem::path& path);
    friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Waits until the lock on `path` is ours. Errors: "无法打开锁文件 {path}" or
// "无法锁定 {path}", with the system's failure as cause.
Result<FileLock> lock_file(const std::filesystem::path& path);

// The lock when it is free now, nullopt when another holder has it.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace vorn::core::fs
