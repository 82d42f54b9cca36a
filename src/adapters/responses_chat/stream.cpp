#include "adapters/responses_chat/stream.hpp"

#include <utility>

#include "adapters/responses_chat/log_text.hpp"
#include "adapters/responses_chat/stream_chunk.hpp"
#include "adapters/responses_chat/stream_completion.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

json::Value in_progress_response(const ResponsesStreamState& s) {
    return json::Value(json::Object{{"id", json::Value(s.response_id)},
                                    {"object", "response"},
                                    {"status", "in_progress"},
                                    {"model", json::Value(s.model)},
                                    {"output", json::Value::array()}});
}

}  // namespace

std::string handle_upstream_line(ResponsesStreamState& state, std::string_view line) {
    std::string_view t = core::text::trim(line);
    if (t.empty() || t.starts_with("event:")) return {};
    if (t.starts_with("data:")) return convert_chat_chunk(state, core::text::trim(t.substr(5)));
    if (t.starts_with('{')) return convert_chat_chunk(state, t);
    return {};
}

ChatToResponsesStream::ChatToResponsesStream(std::string model, ResponsesRequestContext context,
                                             std::uint64_t estimated_input_tokens, const core::time::Clock& clock)
    : clock_(&clock) {
    state_.model = std::move(model);
    state_.request_context = std::move(context);
    state_.estimated_input_tokens = estimated_input_tokens;
}

std::string ChatToResponsesStream::opening() {
    if (started_) return {};
    started_ = true;
    std::int64_t ms = clock_->now_ms();
    ResponseIds ids = make_response_ids(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
    state_.response_id = std::move(ids.response_id);
    state_.message_item_id = std::move(ids.message_item_id);
    state_.reasoning_item_id = std::move(ids.reasoning_item_id);
    std::string out = emit_event(state_, json::Value(json::Object{{"type", "response.created"},
                                                                 {"response", in_progress_response(state_)}}));
    out += emit_event(state_, json::Value(json::Object{{"type", "response.in_progress"},
                                                       {"response", in_progress_response(state_)}}));
    return out;
}

std::string ChatToResponsesStream::start() {
    if (done_) return {};
    return opening();
}

std::string ChatToResponsesStream::handle_line(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (core::text::is_valid_utf8(bytes)) return handle_upstream_line(state_, bytes);
    return handle_upstream_line(state_, core::text::decode_lossy(bytes));
}

std::string ChatToResponsesStream::feed(std::string_view bytes) {
    if (done_) return {};
    std::string out = opening();
    const core::http::CutStatus cut = lines_.feed(bytes, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += handle_line(line);
        // Nothing is converted after the terminal event; keep no more of the body.
        return !(done_ || state_.completed);
    });
    if (cut == core::http::CutStatus::TooLong) {
        out += fail_responses_stream(state_, line_too_long_message);
        done_ = true;
    }
    return out;
}

std::string ChatToResponsesStream::feed_data(std::string_view payload) {
    if (done_) return {};
    std::string out = opening();
    if (payload.size() > core::http::sse_default_limit) {
        out += fail_responses_stream(state_, line_too_long_message);
        done_ = true;
        return out;
    }
    if (core::text::is_valid_utf8(payload))
        out += convert_chat_chunk(state_, core::text::trim(payload));
    else
        out += convert_chat_chunk(state_, core::text::trim(core::text::decode_lossy(payload)));
    return out;
}

std::string ChatToResponsesStream::end() {
    if (done_) return {};
    std::string out = opening();
    if (!lines_.pending().empty()) {
        std::string rest = core::text::decode_lossy(lines_.take_rest());
        std::string_view t = core::text::trim(rest);
        if (t.starts_with('{'))
            out += convert_chat_chunk(state_, t);
        else if (!t.empty())
            out += handle_upstream_line(state_, t);
    }
    out += finish_responses_stream(state_);
    done_ = true;
    log_closing();
    return out;
}

std::string ChatToResponsesStream::fail(std::string_view error_text) {
    if (done_) return {};
    std::string out = opening();
    lines_.take_rest();
    out += fail_responses_stream(state_, error_text);
    done_ = true;
    return out;
}

void ChatToResponsesStream::log_closing() const {
    const ResponsesStreamState& s = state_;
    if (!s.answer_text.empty() || !s.tool_calls.empty()) {
        core::log::info(target, "codex responses stream completed",
                         {{"content_len", static_cast<std::uint64_t>(s.answer_text.size())},
                          {"reasoning_len", static_cast<std::uint64_t>(s.reasoning_text.size())},
                          {"tool_calls", static_cast<std::uint64_t>(s.tool_calls.size())},
                          {"input_tokens", s.input_tokens},
                          {"output_tokens", s.output_tokens},
                          {"usage_estimated", s.usage_estimated}});
    } else {
        core::log::warn(target, "codex chat stream: no content/tool_calls (reasoning may have been promoted); check upstream",
                         {{"reasoning_len", static_cast<std::uint64_t>(s.reasoning_text.size())},
                          {"input_tokens", s.input_tokens},
                          {"output_tokens", s.output_tokens},
                          {"usage_estimated", s.usage_estimated},
                          {"samples", debug_list(s.samples)}});
    }
}

}  // namespace vorn::adapters::responses_chat
