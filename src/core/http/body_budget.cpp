/*
 * Counts bytes against one limit under a mutex and parks a request that does not fit on a timer
 * set to its deadline. Bytes given back are charged to the waiter at the front, whose timer is
 * then cancelled to resume it early. The granted flag, not the timer's result, decides the answer.
 */
#include "core/http/body_budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorn::core::http {

namespace asio = boost::asio;

struct BodyBudget::Waiter {
    Waiter(asio::any_io_executor ex, std::size_t n) : need(n), timer(std::move(ex)) {}
    std::size_t need;
    bool granted = false;
    asio::steady_timer timer;
};

asio::awaitable<bool> BodyBudget::take(std::size_t n, Clock::time_point deadline) {
    if (n == 0) co_return true;
    // Queued, this could never be granted and would hold up those behind it until its deadline.
    if (n > limit_) co_return false;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        // A newcomer that fits still queues behind others: with limit 100, 60 used and 50 waiting,
        // a take of 10 waits.
        if (queue_.empty() && used_ + n <= limit_) {
            used_ += n;
            waiter = nullptr;
        } else {
            waiter = std::make_shared<Waiter>(ex, n);
            waiter->timer.expires_at(deadline);
            queue_.push_back(waiter);
        }
    }
    if (!waiter) co_return true;
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        // A grant may land just as the deadline passes; its bytes are already counted, so it
        // stands.
        granted = waiter->granted;
        if (!granted) {
            std::erase(queue_, waiter);
            grant_locked();  // a waiter behind this one may fit now
        }
    }
    co_return granted;
}

void BodyBudget::give(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    used_ -= std::min(n, used_);
    grant_locked();
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mutex_);
    return used_;
}

void BodyBudget::grant_locked() {
    while (!queue_.empty() && used_ + queue_.front()->need <= limit_) {
        auto w = queue_.front();
        queue_.pop_front();
        // Charged before the waiter wakes, so no other take can claim these bytes in between.
        used_ += w->need;
        w->granted = true;
        // The waiter's timer is touched only on its own executor.
        asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
}

asio::awaitable<bool> BodyLease::grow(std::size_t to, BodyBudget::Clock::time_point deadline) {
    if (to <= size_) co_return true;
    // Growing from 10 to 25 takes 15; a refusal leaves the 10 held.
    bool got = co_await budget_.take(to - size_, deadline);
    if (got) size_ = to;
    co_return got;
}

}  // namespace vorn::core::http
