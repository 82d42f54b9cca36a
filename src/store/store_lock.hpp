#pragma once
// The store lock: one process-wide mutex plus the file lock "store/.locks/store.lock", so that
// two threads, or the desktop program and `vorn-cli`, never interleave a read-modify-write of
// the store's files. Held around each read-modify-write and each copy into the staging
// folder, never across a git run (a sync can take minutes).
//
// A thread that already holds the lock of a store may take it again (the inner hold is free),
// so an operation can call others that lock for themselves.
//
// Syncs of one repository are serialised by their own lock file, "repo-<id>.lock", which a
// thread takes without the store lock.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/fs/file_lock.hpp"
#include "core/result.hpp"
#include "store/paths.hpp"

namespace vorn::store {

class StoreLock {
public:
    // Waits for the store lock of `paths.root`. Errors: the file lock's ("无法锁定 {path}").
    static core::Result<StoreLock> acquire(const StorePaths& paths);

    StoreLock(StoreLock&& other) noexcept;
    StoreLock& operator=(StoreLock&&) = delete;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

private:
    explicit StoreLock(std::filesystem::path root) : root_(std::move(root)), active_(true) {}
    std::filesystem::path root_;
    bool active_ = false;
};

// Waits for the lock file "store/.locks/<name>.lock" (no mutex; each holder opens the file,
// so threads exclude each other as processes do). `name` must be one plain path component.
core::Result<core::fs::FileLock> acquire_named_lock(const StorePaths& paths, std::string_view name);

}  // namespace vorn::store
