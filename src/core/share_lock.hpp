#pragma once
// ShareLock: the lock of what one thread owns and another takes only now and then.

#include <atomic>
#include <thread>

namespace vorn::core {

// A lock that one thread takes nearly always and another only for a moment now and then (a
// thread's own share, taken by whoever applies the shares): taking it free costs one exchange;
// a waiter yields until it is free.
class ShareLock {
public:
    void lock() noexcept {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace vorn::core
