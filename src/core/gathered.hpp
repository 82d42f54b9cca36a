#pragma once
// Gathered<T, Op>: a shared value that many threads change by small steps (a count, a latest
// record) without touching anything shared per step.
//
// Each step (an Op, with a time `at`) is kept by the thread that records it, in a share of its
// own behind a lock only that thread and an apply take. Before anyone reads or changes the value,
// and whenever a thread holds `apply_at` steps, the steps of every share are applied to the value
// in the order of their times (a thread's own in the order it recorded them), under the value's
// exclusive lock: every read sees each step recorded before it, as if it had been applied at once.
// Reads and changes take the value's lock as core::Guarded's do, never across a co_await.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_shares.hpp"

namespace vorn::core {

template <class T, class Op>
class Gathered {
public:
    // Applies one step to the value (under its exclusive lock).
    using Apply = std::function<void(T&, Op&)>;
    // A thread applies what has gathered once it holds this many steps.
    static constexpr std::size_t apply_at = 64;

    explicit Gathered(Apply apply) : apply_(std::move(apply)) {}
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;

    // Keeps one step in the calling thread's share.
    void record(Op op) {
        Share& share = shares_.mine();
        bool apply = false;
        {
            std::lock_guard lock(share.mutex);
            const bool first = share.ops.empty();
            share.ops.push_back(std::move(op));
            if (first) pending_.store(true, std::memory_order_release);
            apply = share.ops.size() >= apply_at;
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
        std::mutex mutex;
        std::vector<Op> ops;
    };

    // Under the exclusive lock: every share's steps, merged by their times.
    void apply_pending() const {
        if (!pending_.load(std::memory_order_acquire)) return;
        pending_.store(false, std::memory_order_release);
        std::lock_guard shares_lock(shares_.mutex);
        const auto locks = shares_.lock_all();
        merge_by_time(
            shares_.all, [](Share& share) -> std::vector<Op>& { return share.ops; },
            [](const Op& op) { return op.at; }, [this](Share&, Op& op) { apply_(value_, op); });
        for (auto& share : shares_.all) share->ops.clear();
    }

    Apply apply_;
    mutable std::shared_mutex mutex_;
    mutable T value_{};
    mutable ThreadShares<Share> shares_;
    mutable std::atomic<bool> pending_{false};
};

}  // namespace vorn::core
