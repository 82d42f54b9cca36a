#include "webui/login_throttle.hpp"

namespace vorn::webui {

namespace {

// Peers with no failure left in the window are dropped once this many are kept.
constexpr std::size_t sweep_above = 1024;

}  // namespace

LoginThrottle::LoginThrottle(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

std::deque<core::time::Instant>* LoginThrottle::recent(const std::string& peer, core::time::Instant now) {
    auto it = failures_.find(peer);
    if (it == failures_.end()) return nullptr;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return nullptr;
    }
    return &times;
}

void LoginThrottle::forget_stale(core::time::Instant now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->second.empty() || now - it->second.back() >= window_)
            it = failures_.erase(it);
        else
            ++it;
    }
}

std::optional<std::chrono::seconds> LoginThrottle::locked(const std::string& peer, core::time::Instant now) {
    std::lock_guard lock(mutex_);
    auto* times = recent(peer, now);
    if (!times || times->size() < limit_) return std::nullopt;
    // Free again when the oldest kept failure leaves the window (at most `limit_` are kept).
    const auto until = times->front() + window_;
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

std::size_t LoginThrottle::failed(const std::string& peer, core::time::Instant now) {
    std::lock_guard lock(mutex_);
    if (failures_.size() > sweep_above) forget_stale(now);
    recent(peer, now);
    auto& times = failures_[peer];
    times.push_back(now);
    while (times.size() > limit_) times.pop_front();
    return times.size();
}

void LoginThrottle::succeeded(const std::string& peer) {
    std::lock_guard lock(mutex_);
    failures_.erase(peer);
}

}  // namespace vorn::webui
