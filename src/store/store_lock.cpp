/*
 * Pairs a process-wide recursive mutex with a file lock, taken in that order and counted per
 * thread and root. The first hold of a root takes the file lock; nested holds only raise the
 * depth. Each active guard owns one level of the mutex, so it must be destroyed on the thread that
 * acquired it.
 */
#include "store/store_lock.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vorn::store {

namespace {

// One mutex serves all roots, so threads working on different stores also wait for each other.
std::recursive_mutex& store_mutex() {
    static std::recursive_mutex m;
    return m;
}

struct Held {
    std::filesystem::path root;
    int depth = 0;
    core::fs::FileLock file;
};

// The store locks this thread holds (the mutex is held once per entry depth).
thread_local std::vector<Held> held_by_thread;

Held* find_held(const std::filesystem::path& root) {
    for (auto& h : held_by_thread)
        if (h.root == root) return &h;
    return nullptr;
}

}  // namespace

core::Result<StoreLock> StoreLock::acquire(const StorePaths& paths) {
    store_mutex().lock();
    if (Held* h = find_held(paths.root)) {
        ++h->depth;
        return StoreLock(paths.root);
    }
    auto file = core::fs::FileLock::acquire(store_locks_dir(paths) / "store.lock");
    if (!file) {
        // No guard exists yet, so nothing else would give this level of the mutex back.
        store_mutex().unlock();
        return core::fail(std::move(file.error()));
    }
    held_by_thread.push_back(Held{paths.root, 1, std::move(*file)});
    return StoreLock(paths.root);
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : root_(std::move(other.root_)), active_(std::exchange(other.active_, false)) {}

StoreLock::~StoreLock() {
    if (!active_) return;
    for (auto it = held_by_thread.begin(); it != held_by_thread.end(); ++it) {
        if (it->root != root_) continue;
        // Two nested holds go 2, 1, 0; at 0 the entry is erased and its file lock destroyed,
        // before the mutex lets the next thread in.
        if (--it->depth == 0) held_by_thread.erase(it);
        break;
    }
    store_mutex().unlock();
}

core::Result<core::fs::FileLock> acquire_named_lock(const StorePaths& paths, std::string_view name) {
    return core::fs::FileLock::acquire(store_locks_dir(paths) / (std::string(name) + ".lock"));
}

}  // namespace vorn::store
