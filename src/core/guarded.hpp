#pragma once
// Shared values for many threads, without Asio.
//
// Guarded<T>: a value behind a std::shared_mutex. Readers take a copy or look at it through a
// const view; writers change it in place. The lock is held only for the duration of the call,
// so it is never held across a co_await, a network request or a sleep.
//
// Snapshot<T>: an immutable value behind a std::shared_ptr<const T> that is swapped atomically.
// Readers load the pointer (no lock, no copy of T) and keep using the value they loaded even
// when a writer stores a new one meanwhile. A thread keeps the value it last loaded, and loads
// anew only once a store has come in since (a generation count read per load): what it hands
// out shares a count of the thread's own, so readers on many threads write nothing shared.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/thread_memo.hpp"

namespace vorn::core {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the current value.
    [[nodiscard]] T read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    // A copy when no writer holds the lock; none (at once) when one does.
    [[nodiscard]] std::optional<T> try_read() const {
        std::shared_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return value_;
    }

    // Calls fn(const T&) under the shared lock and returns what it returns.
    template <class F>
    decltype(auto) with_read(F&& fn) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(fn)(std::as_const(value_));
    }

    // Calls fn(T&) under the exclusive lock and returns what it returns.
    template <class F>
    decltype(auto) update(F&& fn) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

    // As update, then calls after(const T&) under the same lock (also when fn throws): what is
    // derived from the value is brought up to date before any reader sees the change.
    template <class F, class After>
    decltype(auto) update_then(F&& fn, After&& after) {
        std::unique_lock lock(mutex_);
        struct Then {
            After& after;
            const T& value;
            ~Then() { after(value); }
        } then{after, value_};
        return std::forward<F>(fn)(value_);
    }

    // Replaces the value.
    void assign(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

template <class T>
class Snapshot {
public:
    using Ptr = std::shared_ptr<const T>;

    Snapshot() : current_(std::make_shared<const T>()) {}
    explicit Snapshot(T value) : current_(std::make_shared<const T>(std::move(value))) {}
    explicit Snapshot(Ptr value) : current_(std::move(value)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // The current value: the one this thread loaded last unless a store came in since. The
    // pointer keeps its value alive wherever it goes, as one from the shared pointer would.
    [[nodiscard]] Ptr load() const {
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        // The value is loaded after the generation was read, so it is at least as new as that.
        Seen& s = Memo::find_or_make([&](const Seen& seen) { return seen.id == id_; },
                                     [&](Seen& made) { made = Seen{id_, generation, local_copy()}; });
        if (s.generation != generation) {
            s.local = local_copy();
            s.generation = generation;
        }
        return s.local;
    }

    void store(Ptr value) {
        current_.store(std::move(value), std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    void store(T value) { store(std::make_shared<const T>(std::move(value))); }

    // Builds the next value from the current one and stores it; concurrent updates do not
    // lose each other's changes (the build is retried when another store came in between).
    template <class F>
    Ptr update(F&& fn) {
        Ptr seen = current_.load(std::memory_order_acquire);
        for (;;) {
            Ptr next = std::make_shared<const T>(fn(std::as_const(*seen)));
            if (current_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                generation_.fetch_add(1, std::memory_order_release);
                return next;
            }
        }
    }

private:
    // A thread's copy of one snapshot's value: the shared pointer held once, handed out through
    // a count only this thread's readers share.
    struct Seen {
        std::uint64_t id = 0;
        std::uint64_t generation = 0;
        Ptr local;
    };

    [[nodiscard]] Ptr local_copy() const {
        auto held = std::make_shared<const Ptr>(current_.load(std::memory_order_acquire));
        const T* value = held->get();
        return Ptr(std::move(held), value);
    }

    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> ids{1};
        return ids.fetch_add(1, std::memory_order_relaxed);
    }

    // The last few snapshots this thread loaded from; ids are never reused.
    using Memo = ThreadMemo<Seen, 8>;

    std::atomic<Ptr> current_;
    std::atomic<std::uint64_t> generation_{0};
    const std::uint64_t id_ = next_id();
};

}  // namespace vorn::core
