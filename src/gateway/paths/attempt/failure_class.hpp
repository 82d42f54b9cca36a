#pragma once
// The verdict on one failed upstream attempt: try again after a wait, switch to the next
// candidate, or give up with a notice. Pure: no lock, no shared state, no failure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/time/clock.hpp"
#include "gateway/accounting/notices.hpp"

namespace vorn::core::http {
enum class ErrorKind;  // how a request of the HTTP client failed (core/http/client.hpp)
}  // namespace vorn::core::http

namespace vorn::gateway {

enum class RetryReason { Quota, Unavailable };

struct Retryable {
    std::chrono::nanoseconds retry_after{0};
    RetryReason reason = RetryReason::Unavailable;
    // The answer's head had come when its body broke off: the candidate takes a cooldown and the
    // pass ends, so the next attempt comes only after the wait between passes.
    bool after_head = false;
    bool operator==(const Retryable&) const = default;
};
struct Switch {
    bool operator==(const Switch&) const = default;
};
struct Terminal {
    NoticeKind kind = NoticeKind::UpstreamDown;
    bool operator==(const Terminal&) const = default;
};
using FailureClass = std::variant<Retryable, Switch, Terminal>;


// "Retryable" / "Switch" / "Terminal"-style reason names.
std::string_view retry_reason_name(RetryReason reason);

// The text recorded as a strategy member's last error: "Switch", "Terminal(Auth)",
// "Retryable { retry_after: 2s, reason: Unavailable }".
std::string failure_debug_text(const FailureClass& failure);

// The verdict on an answer with a status outside 200..299.
//   body          the answer body decoded as UTF-8 (empty when it could not be read)
//   retry_after   the `retry-after` header value, when present and visible ASCII
//   has_key       the candidate's trimmed key is not empty
//   is_free_route the candidate is a free route
//   now           the current wall time, against which an HTTP date is read
FailureClass classify_upstream_failure(std::uint16_t status, std::string_view body,
                                       std::optional<std::string_view> retry_after, bool has_key,
                                       bool is_free_route, core::time::TimePoint now);

// The verdict on a transport failure (no answer at all): retryable, 2 s, availability, whatever
// the kind of the client's error.
FailureClass classify_transport_failure(core::http::ErrorKind kind);

// How long the upstream asked to wait: the header (seconds, or an RFC 2822 / HTTP date against
// `now`), else the body's "/error/retry_after", "/retry_after" or "/error/metadata/retry_after"
// (the first that exists, when it is a number), else `default_secs`.
std::chrono::nanoseconds retry_after_from_response(std::optional<std::string_view> retry_after,
                                                   std::string_view body, std::uint64_t default_secs,
                                                   core::time::TimePoint now);

// The `retry-after` value a classification takes: the header's value when every byte is a tab
// or lies in 0x20..0x7E, else none.
std::optional<std::string_view> usable_retry_after(std::optional<std::string_view> header_value);

}  // namespace vorn::gateway
