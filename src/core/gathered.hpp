#pragma once
// Gathered<T, Op>: a shared value that many threads change by small steps (a count, a latest
// record) without touching anything shared per step; Latest<T>: the latest of records that many
// threads make.
//
// Each step (an Op, with a time `at`) is kept by the thread that records it, in a share of its
// own behind a lock only that thread and an apply take. Before anyone reads or changes the value,
// and whenever a thread holds `apply_at` steps, the steps of every share are applied to the value
// in the order of their times (a thread's own in the order it recorded them), under the value's
// exclusive lock: every read sees each step recorded before it, as if it had been applied at once.
// Reads and changes take the value's lock as core::Guarded's do, never across a co_await.
//
// A share keeps the steps it held after they are applied, for their room: a step written into a
// kept one (record_with) assigns its texts into texts that have room already, so a thread that
// records the same kinds of steps again and again takes no allocation for them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/share_lock.hpp"
#include "core/thread_shares.hpp"

namespace vorn::core {

template <class T, class Op, class Apply = std::function<void(T&, Op&)>>
class Gathered {
public:
    // A thread applies what has gathered once it holds this many steps.
    static constexpr std::size_t apply_at = 64;

    // `apply(T&, Op&)` applies one step to the value (under its exclusive lock).
    explicit Gathered(Apply apply = Apply()) : apply_(std::move(apply)) {}
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;

    // Keeps one step in the calling thread's share.
    void record(Op op) {
        record_with([&](Op& kept) { kept = std::move(op); });
    }

    // Keeps one step in the calling thread's share, written by fill(Op&) over a step the share
    // kept (one applied before, or a new one): fill sets every part of it.
    template <class Fill>
    void record_with(Fill&& fill) {
        Share& share = shares_.mine();
        bool apply = false;
        {
            std::lock_guard lock(share.lock);
            if (share.used == share.ops.size()) share.ops.emplace_back();
            std::forward<Fill>(fill)(share.ops[share.used]);
            if (share.used++ == 0) pending_.store(true, std::memory_order_release);
            apply = share.used >= apply_at;
        }
        if (apply) {
            std::unique_lock lock(mutex_);
            apply_pending();
        }
    }

    // Calls fn(const T&) with every step recorded so far applied, and returns what it returns.
    template <class F>
    decltype(auto) with_read(F&& fn) const {
        if (!pending_.load(std::memory_order_acquire)) {
            std::shared_lock lock(mutex_);
            return std::forward<F>(fn)(std::as_const(value_));
        }
        std::unique_lock lock(mutex_);
        apply_pending();
        return std::forward<F>(fn)(std::as_const(value_));
    }
    [[nodiscard]] T read() const {
        return with_read([](const T& v) { return v; });
    }
    // Calls fn(T&) under the exclusive lock, after every step recorded so far.
    template <class F>
    decltype(auto) update(F&& fn) {
        std::unique_lock lock(mutex_);
        apply_pending();
        return std::forward<F>(fn)(value_);
    }
    void assign(T value) {
        update([&](T& v) { v = std::move(value); });
    }
    // Whether steps wait to be applied.
    [[nodiscard]] bool pending() const { return pending_.load(std::memory_order_acquire); }

private:
    struct Share {
        ShareLock lock;
        std::vector<Op> ops;  // the first `used` wait to be applied; the rest are kept for their room
        std::size_t used = 0;
    };

    // Under the exclusive lock: every share's steps, merged by their times (a tie goes to the
    // share made first).
    void apply_pending() const {
        if (!pending_.load(std::memory_order_acquire)) return;
        pending_.store(false, std::memory_order_release);
        std::lock_guard shares_lock(shares_.mutex);
        const auto& shares = shares_.all;
        for (const auto& share : shares) share->lock.lock();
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
                const Share& s = *shares[i];
                if (at[i] == s.used) continue;
                if (from == shares.size() || s.ops[at[i]].at < shares[from]->ops[at[from]].at) from = i;
            }
            if (from == shares.size()) break;
            apply_(value_, shares[from]->ops[at[from]++]);
        }
        for (const auto& share : shares) {
            share->used = 0;
            share->lock.unlock();
        }
    }

    [[no_unique_address]] Apply apply_;
    mutable std::shared_mutex mutex_;
    mutable T value_{};
    mutable ThreadShares<Share> shares_;
    mutable std::atomic<bool> pending_{false};
};

// The record of the latest time among those many threads make: each thread keeps only its own
// latest, written over the one before (its texts keep their room), and a read picks the latest
// of them (on a tie, the one of the share made last, as Gathered applies it last).
template <class T, class Time>
class Latest {
public:
    Latest() = default;
    Latest(const Latest&) = delete;
    Latest& operator=(const Latest&) = delete;

    // Makes fill(T&) the calling thread's latest record, of time `at`: fill sets every part of it.
    template <class Fill>
    void record(Time at, Fill&& fill) {
        Share& share = shares_.mine();
        std::lock_guard lock(share.lock);
        std::forward<Fill>(fill)(share.value);
        share.at = at;
        share.held = true;
    }

    // The latest record, if any: the one of the latest time, of the share made last on a tie.
    [[nodiscard]] std::optional<T> read() const {
        std::lock_guard shares_lock(shares_.mutex);
        const auto& shares = shares_.all;
        for (const auto& share : shares) share->lock.lock();
        const Share* latest = nullptr;
        for (const auto& share : shares)
            if (share->held && (!latest || !(share->at < latest->at))) latest = share.get();
        std::optional<T> out;
        if (latest) out = latest->value;
        for (const auto& share : shares) share->lock.unlock();
        return out;
    }

private:
    struct Share {
        ShareLock lock;
        T value{};
        Time at{};
        bool held = false;
    };
    mutable ThreadShares<Share> shares_;
};

}  // namespace vorn::core
