#pragma once
// The keep-alive answer of the inbound handlers. Status 200 and the headers go out at once
// (with the first body bytes when those come within `answer_head_hold`);
// the body runs the proxy path's entry operation and, while it works and no answer exists,
// writes a keep-alive text every interval (": ping\n\n" for event streams, "\n" for JSON, which
// JSON readers skip as white space). Once the entry operation has its answer, only that
// answer's body is forwarded (its status and headers are dropped: the head was sent long
// before). An error of the body mid-forward aborts the response (the client sees it cut
// short, never a clean end). A client that goes away is noticed at once by the server, which
// cancels the body producer: the entry operation stops at its next wait and its upstream
// request is dropped with it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/server/state_fwd.hpp"

namespace vorn::core::http {
class BodyWriter;
struct Response;
}  // namespace vorn::core::http

namespace vorn::gateway {

struct ProxyAnswer;

enum class AnswerKind { Events, Json };

inline constexpr std::string_view sse_keepalive_text = ": ping\n\n";
inline constexpr std::string_view json_keepalive_text = "\n";
inline constexpr std::chrono::milliseconds keepalive_interval{15'000};
// How long the answer's head waits for the answer's first bytes, to go out in the same write
// (a short answer then costs one write: head, body and end). A slower answer has its head
// sent after this, on its own.
inline constexpr std::chrono::milliseconds answer_head_hold{50};

std::string_view keepalive_text(AnswerKind kind);
std::string_view answer_content_type(AnswerKind kind);

// The wait between keep-alive texts; tests put a fake clock behind it.
class KeepaliveTimer {
public:
    virtual ~KeepaliveTimer() = default;
    // Completes after `interval`; cancellable like any wait of a request.
    virtual asio::awaitable<void> wait(std::chrono::milliseconds interval) = 0;
};
// Real time (core::sleep_for).
std::shared_ptr<KeepaliveTimer> real_keepalive_timer();

// The proxy path's work: ends with its answer. Errors should come back as answers (notices);
// an exception aborts the response.
using EntryOperation = std::function<asio::awaitable<ProxyAnswer>()>;

struct KeepaliveOptions {
    std::chrono::milliseconds interval = keepalive_interval;
    std::shared_ptr<KeepaliveTimer> timer;  // null: real time
    std::string request_id = "-";           // for the log
};

// The body producer: runs `entry`, writes keep-alive texts until it has answered (the entry
// operation wins a tie with the timer), then forwards the answer's body. The entry operation
// and the keep-alive writes run side by side on the caller's executor, which must run them one
// at a time (the server runs producers on their connection's worker, one thread).
asio::awaitable<void> run_keepalive(core::http::BodyWriter& writer, AnswerKind kind, EntryOperation entry,
                                    KeepaliveOptions options);

// The whole response: status 200, `content-type` ("text/event-stream; charset=utf-8" or
// "application/json"), `cache-control: no-cache`, and `run_keepalive` as its body. The request
// counts in `active_requests` from this call until the body has ended or was dropped.
core::http::Response keepalive_response(GatewayState state, AnswerKind kind, EntryOperation entry,
                                        KeepaliveOptions options = {});

}  // namespace vorn::gateway
