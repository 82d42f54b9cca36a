#pragma once
// The bytes of request bodies being read or held at once, shared by every connection of a
// server, and one request's share of them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace vorn::core::http {

// A request takes its share before its body is read and gives it back when it has been
// answered; one that does not fit waits in turn (first come, first served) up to a deadline.
// The lock is never held across a wait.
class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit BodyBudget(std::size_t limit) : limit_(limit) {}

    // Takes n bytes, waiting on the calling coroutine's executor until they fit or `deadline`
    // passes. False when they never fit in time (or are more than the whole budget).
    boost::asio::awaitable<bool> take(std::size_t n, Clock::time_point deadline);
    void give(std::size_t n);
    [[nodiscard]] std::size_t held() const;

private:
    struct Waiter;

    void grant_locked();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// One request's share of the budget, given back when it ends.
class BodyLease {
public:
    explicit BodyLease(BodyBudget& budget) : budget_(budget) {}
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;
    ~BodyLease() { budget_.give(size_); }

    // Grows the share to `to` bytes (waiting up to `deadline`).
    boost::asio::awaitable<bool> grow(std::size_t to, BodyBudget::Clock::time_point deadline);
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    BodyBudget& budget_;
    std::size_t size_ = 0;
};

}  // namespace vorn::core::http
