#pragma once
// What many threads record into one value without touching anything shared per record: each
// thread keeps its records in a share of its own (ThreadShares), and whoever applies them takes
// every share at once, merging timed records by their times (merge_by_time). core::Gatherer and
// core::Latest are built on it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/share_lock.hpp"
#include "core/thread_memo.hpp"

namespace vorn::core {

// One share per thread that records into the value, found again for every record: the few
// values a thread recorded into last are remembered by the thread itself (no lock), any other's
// share is looked up among the value's shares under their list's lock. A value therefore holds
// at most one share per thread that ever recorded into it, however many values a thread
// alternates among; the shares of threads that have ended stay (with what they hold) until the
// value goes. A share never moves: a pointer to one stays good while the value lives.
template <class Share>
class ThreadShares {
public:
    ThreadShares() = default;
    ThreadShares(const ThreadShares&) = delete;
    ThreadShares& operator=(const ThreadShares&) = delete;

    // Calls fn(Share&) with the calling thread's share (made on its first use), under the share's
    // own lock, and returns what it returns.
    template <class F>
    decltype(auto) with_mine(F&& fn) {
        Slot& slot = mine();
        std::lock_guard lock(slot.lock);
        return std::forward<F>(fn)(slot.share);
    }

    // Calls fn(std::span<Share* const>) with every share, in the order they were made, each
    // under its own lock (and no share is made meanwhile), and returns what it returns.
    template <class F>
    decltype(auto) with_all(F&& fn) const {
        std::lock_guard list_lock(mutex_);
        for (const auto& slot : slots_) slot->lock.lock();
        struct Unlock {
            const std::vector<std::unique_ptr<Slot>>& slots;
            ~Unlock() {
                for (const auto& slot : slots) slot->lock.unlock();
            }
        } unlock{slots_};
        return std::forward<F>(fn)(std::span<Share* const>(shares_));
    }

    // How many shares the value holds.
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
    struct Slot {
        ShareLock lock;
        Share share{};
        std::uint64_t thread = 0;  // the number of the thread it is the share of
    };

    Slot& mine() {
        // The shares of the last values this thread recorded into; ids are never reused.
        struct Seen {
            std::uint64_t id = 0;
            Slot* slot = nullptr;
        };
        return *ThreadMemo<Seen, 4>::find_or_make([&](const Seen& s) { return s.id == id_; },
                                                  [&](Seen& s) { s = Seen{id_, &find_or_add()}; })
                    .slot;
    }

    // The calling thread's share among all of them, made when it has none.
    Slot& find_or_add() {
        const std::uint64_t thread = thread_number();
        std::lock_guard lock(mutex_);
        for (const auto& slot : slots_)
            if (slot->thread == thread) return *slot;
        auto made = std::make_unique<Slot>();
        made->thread = thread;
        shares_.push_back(&made->share);
        slots_.push_back(std::move(made));
        return *slots_.back();
    }

    // A number of the calling thread's own (from 1), never given to another thread.
    static std::uint64_t thread_number() {
        static std::atomic<std::uint64_t> threads{1};
        thread_local const std::uint64_t number = threads.fetch_add(1, std::memory_order_relaxed);
        return number;
    }
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> ids{1};
        return ids.fetch_add(1, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;  // guards the lists (not what a share holds)
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Share*> shares_;  // the shares of `slots_`, in the same order
    const std::uint64_t id_ = next_id();
};

// Calls fn(share, record) for the records of every share (`records(share)`, a vector, of which
// the first `count(share)` are taken) in the order of their times (`time(record)`), a share's own
// in the order they stand; a tie goes to the share made first. The caller holds the shares' locks.
template <class Share, class Records, class Count, class Time, class Fn>
void merge_by_time(std::span<Share* const> shares, Records records, Count count, Time time, Fn fn) {
    // The place reached in each share: on the stack for a usual number of threads.
    constexpr std::size_t on_stack = 16;
    std::size_t at_stack[on_stack];
    std::vector<std::size_t> at_more;
    std::size_t* at = at_stack;
    if (shares.size() > on_stack) {
        at_more.resize(shares.size());
        at = at_more.data();
    }
    std::fill(at, at + shares.size(), std::size_t{0});
    for (;;) {
        std::size_t from = shares.size();
        for (std::size_t i = 0; i < shares.size(); ++i) {
            if (at[i] == count(*shares[i])) continue;
            if (from == shares.size() || time(records(*shares[i])[at[i]]) < time(records(*shares[from])[at[from]]))
                from = i;
        }
        if (from == shares.size()) return;
        fn(*shares[from], records(*shares[from])[at[from]++]);
    }
}

}  // namespace vorn::core
