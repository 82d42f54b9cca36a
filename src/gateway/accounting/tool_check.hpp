#pragma once
// Tool-call checks: for a request that offers tools, the answer is looked at before the path
// commits to it — a streamed answer read only until the first sign of a tool call (or its
// end), a whole answer read at once — so that the path can ask again, switch candidates or
// hand the text back. A peeked stream is then replayed to the client whole.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/sse.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/accounting/usage_account.hpp"

namespace vorn::gateway {

// The body is JSON with a non-empty `tools` array.
bool body_has_tools(std::string_view body);

// Some "data:" line (lower case, split at line feeds, the last unfinished line included) holds
// a JSON whose "/choices/0" has `finish_reason` "tool_calls", or a non-empty
// "/delta/tool_calls" or "/message/tool_calls".
bool sse_text_has_tool_call(std::string_view text);

// A JSON answer whose first choice plainly has no tool call. Anything else (not JSON, no
// choices) counts as having one, so that it is relayed.
bool json_answer_lacks_tool_call(std::string_view body);

// `sse_text_has_tool_call` over a stream fed in pieces: each complete line is scanned once,
// so a long answer costs linear time; the unfinished last line is looked at when it could end
// a JSON text. Lines that cannot hold a tool call (no "tool_calls", no escapes) are not parsed.
class ToolCallScanner {
public:
    // True once a tool call has been seen (in these bytes or before).
    bool feed(std::string_view bytes);
    [[nodiscard]] bool seen() const { return seen_; }

private:
    core::http::SseLineCutter lines_{core::http::SseCutOptions{core::http::LineEndings::Lf, SIZE_MAX}};
    bool seen_ = false;
};

struct PeekedAnswer {
    std::vector<std::string> chunks;  // read so far, exactly as received
    BodyPtr rest;                     // the unread remainder when the peek stopped at a tool call
    bool tool_call_seen = false;
};

// Reads the stream until a chunk shows a tool call (the rest stays unread) or the body ends.
// A read error (or more than 64 MiB read without a tool call) is returned.
asio::awaitable<core::http::ClientResult<PeekedAnswer>> peek_stream_for_tool_call(BodyPtr body);

// Reads the whole answer (at most 64 MiB); `tool_call_seen` unless it plainly lacks one.
asio::awaitable<core::http::ClientResult<PeekedAnswer>> read_json_answer_for_tool_call(BodyPtr body);

// The peeked chunks then the rest, through `model_rewrite_relay`; status 200, the event-stream
// content type and `cache-control: no-cache`, no upstream header.
ProxyAnswer replay_peeked_stream(PeekedAnswer peeked, UsageAccountPtr account, std::string model);

// What to do about a candidate's answers without a tool call: ask again while the number of
// such answers is below `limit`; then switch to the next attempt or hand the text back.
struct ToolRetryPlan {
    std::uint32_t limit = 1;
    bool switch_candidate = false;
    bool operator==(const ToolRetryPlan&) const = default;
};

// Free routes: 3 − position for positions 0..2, else 0; switch while position + 1 is below 3
// and below the attempt count. Other candidates with the tool-text retry on: with n the rule's
// count when given, else the candidate's extra, 2 for n = 0, n + 1 for 1..4, 6 from 5; off: 1.
// Both hand the text back.
ToolRetryPlan tool_call_retry_plan(bool free_route, std::size_t position, std::size_t attempt_count,
                                   bool retry_enabled, std::uint32_t retry_extra,
                                   std::optional<std::uint32_t> rule_retry);

}  // namespace vorn::gateway
