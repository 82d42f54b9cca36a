/*
 * Decides whether a model answer holds a tool call and carries the bytes read for that decision on
 * to the client. For a stream, `peek_stream_for_tool_call` passes each chunk to a
 * `ToolCallScanner`, keeps it, and stops at the first hit with the unread body moved into the
 * result; `replay_peeked_stream` then joins the kept chunks and that remainder. A whole answer is
 * read in one go and judged by `json_answer_lacks_tool_call`. The text check and the scanner share
 * `line_has_tool_call`, so both apply the same test to a line. The retry plan is plain arithmetic
 * on its arguments.
 */
#include "gateway/accounting/tool_check.hpp"

#include <utility>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "gateway/accounting/relay.hpp"

namespace vorn::gateway {

namespace json = core::json;
namespace http = core::http;

namespace {

bool non_empty_array(const json::Value* v) { return v && v->is_array() && !v->as_array().empty(); }

// Another `finish_reason` does not rule a call out: the arrays are still checked, in the streamed
// shape (`delta`) and the whole one (`message`).
bool choice_has_tool_call(const json::Value& doc) {
    const json::Value* choice = doc.pointer("/choices/0");
    if (!choice) return false;
    if (const json::Value* reason = choice->find("finish_reason");
        reason && reason->is_string() && reason->as_string() == "tool_calls")
        return true;
    return non_empty_array(choice->pointer("/delta/tool_calls")) ||
           non_empty_array(choice->pointer("/message/tool_calls"));
}

// One line as `sse_text_has_tool_call` reads it (without its line feed). With `prefilter`,
// a line that cannot name a tool call is not parsed.
bool line_has_tool_call(std::string_view line, bool prefilter) {
    std::string_view t = core::text::trim(line);
    while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (!t.starts_with("data:")) return false;
    std::string_view payload = core::text::trim(t.substr(5));
    if (payload.empty() || payload == "[DONE]") return false;
    if (prefilter && payload.find("tool_calls") == std::string_view::npos &&
        payload.find("\\u") == std::string_view::npos)
        return false;
    auto doc = json::parse(payload);
    return doc && choice_has_tool_call(*doc);
}

std::string decoded(std::string_view bytes) {
    return core::text::is_valid_utf8(bytes) ? std::string(bytes) : core::text::decode_lossy(bytes);
}

}  // namespace

bool body_has_tools(std::string_view body) {
    auto tools = json::top_level_member(body, "tools");
    return tools && non_empty_array(&*tools);
}

bool sse_text_has_tool_call(std::string_view text) {
    bool seen = false;
    http::for_each_sse_line(text, http::LineEndings::Lf, [&](std::string_view line, std::string_view) {
        // Each line overwrites `seen`; returning false ends the walk at a hit, so a later line
        // cannot set it back.
        seen = line_has_tool_call(line, false);
        return !seen;
    });
    return seen;
}

// Not simply the negation of `choice_has_tool_call`: it looks at `/message/tool_calls` but not at
// `/delta/tool_calls`.
bool json_answer_lacks_tool_call(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return false;
    const json::Value* choice = doc->pointer("/choices/0");
    if (!choice) return false;
    if (const json::Value* reason = choice->find("finish_reason");
        reason && reason->is_string() && reason->as_string() == "tool_calls")
        return false;
    return !non_empty_array(choice->pointer("/message/tool_calls"));
}

bool ToolCallScanner::feed(std::string_view bytes) {
    if (seen_) return true;
    // Lines are split at line feeds, which never occur inside a UTF-8 sequence, so decoding
    // line by line replaces invalid bytes as decoding the whole text would.
    lines_.feed(bytes, [&](std::string_view line) {
        seen_ = line_has_tool_call(decoded(line), true);
        return !seen_;
    });
    if (seen_) return true;
    // The unfinished line counts as a line too; it can only hold a whole JSON text when it ends
    // with "}".
    std::string_view partial = lines_.pending();
    // The brace is only a cheap filter. `data: {"choices":[{}` ends in one too, but it fails to
    // parse, gives false, and is tried again once more bytes arrive.
    std::string_view t = core::text::trim_end(partial);
    if (!t.empty() && t.back() == '}' && line_has_tool_call(decoded(partial), true)) return seen_ = true;
    return false;
}

asio::awaitable<http::ClientResult<PeekedAnswer>> peek_stream_for_tool_call(BodyPtr body) {
    PeekedAnswer peeked;
    ToolCallScanner scanner;
    std::size_t held = 0;
    for (;;) {
        auto item = co_await body->next();
        if (!item) co_return std::unexpected(item.error());
        // The body ended without a hit: every chunk is in `chunks` and `rest` stays null.
        if (!*item) co_return peeked;
        std::string chunk = std::move(**item);
        held += chunk.size();
        // Tested before the scan, so the chunk that crosses the limit fails the peek even if it
        // holds a tool call. A total exactly at the limit passes.
        if (held > core::http::max_body_bytes)
            co_return std::unexpected(http::ClientError{
                http::ErrorKind::Body, "the answer is longer than 64 MiB without a tool call"});
        bool seen = scanner.feed(chunk);
        peeked.chunks.push_back(std::move(chunk));
        if (seen) {
            peeked.tool_call_seen = true;
            peeked.rest = std::move(body);
            co_return peeked;
        }
    }
}

asio::awaitable<http::ClientResult<PeekedAnswer>> read_json_answer_for_tool_call(BodyPtr body) {
    auto whole = co_await read_whole_body(*body, core::http::max_body_bytes);
    if (!whole) co_return std::unexpected(whole.error());
    PeekedAnswer peeked;
    // Must run before the move below, which takes the text away.
    peeked.tool_call_seen = !json_answer_lacks_tool_call(*whole);
    peeked.chunks.push_back(std::move(*whole));
    co_return peeked;
}

ProxyAnswer replay_peeked_stream(PeekedAnswer peeked, UsageAccountPtr account, std::string model) {
    ProxyAnswer answer;
    answer.status = 200;
    answer.headers.add("content-type", event_stream_content_type);
    answer.headers.add("cache-control", "no-cache");
    answer.body = model_rewrite_relay(std::make_unique<ReplayStream>(std::move(peeked.chunks), std::move(peeked.rest)),
                                      std::move(account), std::move(model));
    return answer;
}

ToolRetryPlan tool_call_retry_plan(bool free_route, std::size_t position, std::size_t attempt_count,
                                   bool retry_enabled, std::uint32_t retry_extra,
                                   std::optional<std::uint32_t> rule_retry) {
    if (free_route) {
        ToolRetryPlan plan;
        // Positions 0, 1 and 2 give 3, 2 and 1. The guard keeps the unsigned subtraction from
        // wrapping for positions above 3.
        plan.limit = position <= 2 ? static_cast<std::uint32_t>(3 - position) : 0;
        // With two attempts, position 0 may switch but position 1 may not, since 1 + 1 is not
        // below 2. Position 2 never switches, however many attempts there are.
        plan.switch_candidate = position + 1 < 3 && position + 1 < attempt_count;
        return plan;
    }
    if (!retry_enabled) return ToolRetryPlan{1, false};
    // A rule count of 0 is still a given count: it yields a limit of 2 even when `retry_extra` is
    // larger.
    std::uint32_t n = rule_retry.value_or(retry_extra);
    std::uint32_t limit = n == 0 ? 2 : (n <= 4 ? n + 1 : 6);
    return ToolRetryPlan{limit, false};
}

}  // namespace vorn::gateway
