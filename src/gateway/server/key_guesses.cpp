/*
 * Keeps, per peer, the times of its recent wrong keys and derives the lock from them: no locked
 * flag is stored, so a lock ends by itself as times age out. `locked`, `failed` and `succeeded`
 * take the mutex, and the private helpers rely on it being held. Records are erased through
 * `forget` alone, which keeps the slot counters that `on_record` reads in step with the map.
 */
#include "gateway/server/key_guesses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "gateway/log_target.hpp"

namespace vorn::gateway {

namespace {

// Peers with no failure left in the window are dropped once this many are kept.
constexpr std::size_t sweep_above = 1024;

}  // namespace

std::string KeyGuesses::counted_as(bool loopback, std::string_view address) {
    if (loopback) return std::string(loopback_peer);
    // An IPv6 address in brackets or with a zone ("fe80::1%eth0") is read without them.
    std::string_view bare = address;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    bare = bare.substr(0, bare.find('%'));
    // No colon means no IPv6 text; the length test leaves room in `text` for the terminator.
    if (bare.find(':') == std::string_view::npos || bare.size() >= INET6_ADDRSTRLEN) return std::string(address);
    char text[INET6_ADDRSTRLEN];
    std::memcpy(text, bare.data(), bare.size());
    text[bare.size()] = '\0';
    in6_addr ip{};
    if (::inet_pton(AF_INET6, text, &ip) != 1) return std::string(address);
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        if (!::inet_ntop(AF_INET, ip.s6_addr + 12, text, sizeof text)) return std::string(address);
        return text;
    }
    // Clears the host half: 2001:db8:1:2:a::5 gives 2001:db8:1:2::/64.
    std::memset(ip.s6_addr + 8, 0, 8);
    if (!::inet_ntop(AF_INET6, &ip, text, sizeof text)) return std::string(address);
    return std::string(text) + "/64";
}

KeyGuesses::KeyGuesses(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

KeyGuesses::Map::iterator KeyGuesses::forget(Map::iterator it) {
    // The slot is found from the record's own key, so this must come before the erase.
    slots_[slot(it->first)].fetch_sub(1, std::memory_order_relaxed);
    return failures_.erase(it);
}

KeyGuesses::Times* KeyGuesses::recent(std::string_view peer, core::time::Instant now) {
    auto it = failures_.find(peer);
    if (it == failures_.end()) return nullptr;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    if (times.empty()) {
        forget(it);
        return nullptr;
    }
    return &times;
}

void KeyGuesses::forget_stale(core::time::Instant now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        // Times are appended in call order, so once the newest has left the window the older ones
        // have too.
        if (it->second.empty() || now - it->second.back() >= window_)
            it = forget(it);
        else
            ++it;
    }
}

// `times` must not be empty. Rounding up keeps a peer from being told to return too early: 0.4 s
// left gives 1 s.
std::chrono::seconds KeyGuesses::wait_left(const Times& times, core::time::Instant now) const {
    // Free again when the oldest kept failure leaves the window (at most `limit_` are kept).
    const auto left = std::chrono::ceil<std::chrono::seconds>(times.front() + window_ - now);
    return std::max(left, std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> KeyGuesses::locked(std::string_view peer, core::time::Instant now) {
    std::lock_guard lock(mutex_);
    auto* times = recent(peer, now);
    if (!times || times->size() < limit_) return std::nullopt;
    return wait_left(*times, now);
}

KeyGuesses::Failure KeyGuesses::failed(std::string_view peer, core::time::Instant now) {
    std::lock_guard lock(mutex_);
    if (failures_.size() > sweep_above) forget_stale(now);
    const Times* kept = recent(peer, now);
    // Taken before this failure is added, so that a lock is reported just on the step up to the
    // limit: with a limit of 10, the tenth failure goes from 9 to 10 and sets `locks`, while an
    // eleventh within the window starts at 10 and does not.
    const std::size_t before = kept ? kept->size() : 0;
    auto [it, added] = failures_.try_emplace(std::string(peer));
    if (added) slots_[slot(peer)].fetch_add(1, std::memory_order_relaxed);
    auto& times = it->second;
    times.push_back(now);
    while (times.size() > limit_) times.pop_front();
    Failure out{times.size(), std::nullopt};
    if (before < limit_ && times.size() >= limit_) out.locks = wait_left(times, now);
    return out;
}

void KeyGuesses::succeeded(std::string_view peer) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(peer); it != failures_.end()) forget(it);
}

std::size_t count_wrong_key(KeyGuesses& guesses, std::string_view peer, core::time::Instant now) {
    const auto failure = guesses.failed(peer, now);
    if (failure.locks)
        core::log::warn(log_target, "peer locked after wrong keys",
                        {{"peer", peer},
                         {"failures", static_cast<std::uint64_t>(failure.failures)},
                         {"retry_after_secs", static_cast<std::uint64_t>(failure.locks->count())}});
    return failure.failures;
}

}  // namespace vorn::gateway
