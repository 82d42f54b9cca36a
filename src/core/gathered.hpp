#pragma once
// Gatherer<T, Applier>: a shared value that many threads change by small steps (a count, a
// latest record) without touching anything shared per step; Gathered<T, Op>: the one whose steps
// are applied one by one in the order of their times; Latest<T>: the latest of records that many
// threads make.
//
// Each thread keeps its steps in a share of its own (core::ThreadShares) behind a lock only that
// thread and an apply take. Before anyone reads or changes the value, and whenever a thread holds
// `apply_at` steps, every share's steps are applied to the value under the value's exclusive
// lock: every read sees each step recorded before it, as if it had been applied at once. The
// value is a core::Guarded: reads and changes take its lock, never across a co_await.
//
// What a share holds and how it goes into the value is the applier's:
//   typename Applier::Share                          what one thread keeps (made empty)
//   void apply(T& value, std::span<Share* const>)    applies the steps of every share (in the
//                                                    order the shares were made) and empties them
// The applier is called under the value's exclusive lock, with every share's lock held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/thread_shares.hpp"

namespace vorn::core {

template <class T, class Applier>
class Gatherer {
public:
    using Share = typename Applier::Share;

    // A thread applies what has gathered once it holds this many steps.
    static constexpr std::size_t apply_at = 64;

    Gatherer() = default;
    // The applier is made of `args`.
    template <class Arg, class... Args>
    explicit Gatherer(Arg&& arg, Args&&... args) : applier_(std::forward<Arg>(arg), std::forward<Args>(args)...) {}
    Gatherer(const Gatherer&) = delete;
    Gatherer& operator=(const Gatherer&) = delete;

    // Calls fill(Share&) on the calling thread's share, which gives how many steps the share now
    // holds waiting (0: it recorded nothing). False when nothing was recorded.
    template <class Fill>
    bool record_into(Fill&& fill) {
        const std::size_t held = shares_.with_mine(std::forward<Fill>(fill));
        if (held == 0) return false;
        // Set only when it is not: an apply clears it before it takes the shares' locks, so the
        // recording of a step that apply did not take sees it cleared (or set again since).
        if (!pending_.load(std::memory_order_relaxed)) pending_.store(true, std::memory_order_release);
        if (held >= apply_at) value_.update([this](T& v) { apply_pending(v); });
        return true;
    }

    // For an applier of steps (one with `Op` and `add`): keeps one step in the calling thread's
    // share.
    template <class A = Applier>
        requires requires { typename A::Op; }
    void record(typename A::Op op) {
        record_with([&](typename A::Op& kept) { kept = std::move(op); });
    }
    // Keeps one step in the calling thread's share, written by fill(Op&) over a step the share
    // kept (one applied before, or a new one): fill sets every part of it.
    template <class Fill, class A = Applier>
        requires requires { typename A::Op; }
    void record_with(Fill&& fill) {
        record_into([&](Share& share) { return A::add(share, fill); });
    }

    // Calls fn(const T&) with every step recorded so far applied, and returns what it returns.
    template <class F>
    decltype(auto) with_read(F&& fn) const {
        if (!pending_.load(std::memory_order_acquire)) return value_.with_read(std::forward<F>(fn));
        return value_.update([&](T& v) -> decltype(auto) {
            apply_pending(v);
            return std::forward<F>(fn)(std::as_const(v));
        });
    }
    [[nodiscard]] T read() const {
        return with_read([](const T& v) { return v; });
    }
    // Calls fn(T&) under the exclusive lock, after every step recorded so far.
    template <class F>
    decltype(auto) update(F&& fn) {
        return value_.update([&](T& v) -> decltype(auto) {
            apply_pending(v);
            return std::forward<F>(fn)(v);
        });
    }
    // As update, then calls after(const T&) under the same lock (also when fn throws): what is
    // derived from the value is brought up to date before any reader sees the change.
    template <class F, class After>
    decltype(auto) update_then(F&& fn, After&& after) {
        return value_.update_then(
            [&](T& v) -> decltype(auto) {
                apply_pending(v);
                return std::forward<F>(fn)(v);
            },
            std::forward<After>(after));
    }
    void assign(T value) {
        update([&](T& v) { v = std::move(value); });
    }
    // Whether steps wait to be applied.
    [[nodiscard]] bool pending() const { return pending_.load(std::memory_order_acquire); }
    // How many shares the value holds (one per thread that recorded into it).
    [[nodiscard]] std::size_t share_count() const { return shares_.size(); }

private:
    // Under the value's exclusive lock: every share's steps.
    void apply_pending(T& value) const {
        if (!pending_.load(std::memory_order_acquire)) return;
        pending_.store(false, std::memory_order_release);
        shares_.with_all([&](std::span<Share* const> shares) { applier_.apply(value, shares); });
    }

    [[no_unique_address]] Applier applier_;
    mutable Guarded<T> value_;
    mutable ThreadShares<Share> shares_;
    mutable std::atomic<bool> pending_{false};
};

// The applier of steps with a time (`Op::at`): every share's steps are applied one by one by
// apply(T&, Op&), merged by their times (a thread's own in the order it recorded them, a tie to
// the share made first). A share keeps the steps it held after they are applied, for their room:
// a step written into a kept one (record_with) assigns its texts into texts that have room
// already, so a thread that records the same kinds of steps again and again takes no allocation
// for them.
template <class T, class StepOp, class Apply = std::function<void(T&, StepOp&)>>
struct StepsInTime {
    using Op = StepOp;
    struct Share {
        std::vector<Op> ops;  // the first `used` wait to be applied; the rest are kept for their room
        std::size_t used = 0;
    };

    StepsInTime() = default;
    StepsInTime(Apply apply) : apply_step(std::move(apply)) {}  // NOLINT: made of the step's applier

    template <class Fill>
    static std::size_t add(Share& share, Fill& fill) {
        if (share.used == share.ops.size()) share.ops.emplace_back();
        fill(share.ops[share.used]);
        return ++share.used;
    }

    void apply(T& value, std::span<Share* const> shares) const {
        merge_by_time(
            shares, [](Share& s) -> std::vector<Op>& { return s.ops; }, [](const Share& s) { return s.used; },
            [](const Op& op) -> const auto& { return op.at; }, [&](Share&, Op& op) { apply_step(value, op); });
        for (Share* share : shares) share->used = 0;
    }

    [[no_unique_address]] Apply apply_step;
};

// The value steps with a time change: the applier's steps are applied by apply(T&, Op&).
template <class T, class Op, class Apply = std::function<void(T&, Op&)>>
using Gathered = Gatherer<T, StepsInTime<T, Op, Apply>>;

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
        shares_.with_mine([&](Share& share) {
            std::forward<Fill>(fill)(share.value);
            share.at = at;
            share.held = true;
        });
    }

    // The latest record, if any: the one of the latest time, of the share made last on a tie.
    [[nodiscard]] std::optional<T> read() const {
        return shares_.with_all([](std::span<Share* const> shares) {
            const Share* latest = nullptr;
            for (const Share* share : shares)
                if (share->held && (!latest || !(share->at < latest->at))) latest = share;
            std::optional<T> out;
            if (latest) out = latest->value;
            return out;
        });
    }
    // How many shares it holds (one per thread that recorded into it).
    [[nodiscard]] std::size_t share_count() const { return shares_.size(); }

private:
    struct Share {
        T value{};
        Time at{};
        bool held = false;
    };
    mutable ThreadShares<Share> shares_;
};

}  // namespace vorn::core
