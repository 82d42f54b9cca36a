/*
 * Builds the server-sent event texts of an Anthropic message stream and maps a few
 * chat-completions values to their Anthropic form. The event builders put together a JSON object,
 * mostly through typed, and hand it to event_text, which frames it; block starts and deltas pass
 * through block_start and block_delta on the way. No state is kept between calls, so block indexes
 * and the order of events (message_start, block events, message_delta, message_stop) are up to the
 * caller.
 */
#include "adapters/anthropic_chat/events.hpp"

#include "core/crypto/crypto.hpp"
#include "core/json/write.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {

constexpr std::size_t tool_id_letters = 24;

json::Value typed(std::string_view type) {
    json::Value v = json::Value::object();
    v.set("type", type);
    return v;
}

std::string block_start(std::uint32_t index, json::Value block) {
    json::Value e = typed("content_block_start");
    e.set("index", index);
    e.set("content_block", std::move(block));
    return event_text(e);
}

// The member that holds the text differs with the delta type, so the caller names both. Index 0
// with "text_delta", "text" and "Hi" gives the data
// {"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"}.
std::string block_delta(std::uint32_t index, std::string_view delta_type, std::string_view key,
                        std::string_view text) {
    json::Value delta = typed(delta_type);
    delta.set(key, text);
    json::Value e = typed("content_block_delta");
    e.set("index", index);
    e.set("delta", std::move(delta));
    return event_text(e);
}

}  // namespace

std::string new_tool_use_id() { return "toolu_vorn_" + core::crypto::random_letters(tool_id_letters); }

std::string new_message_id() { return "msg_" + core::crypto::uuid_v4(); }

// The name is read back from the object, so it cannot differ from the JSON's "type"; an object
// without a string "type" gets an empty name. The JSON must stay on one line, because a raw line
// feed would end the data field; those inside strings are escaped.
std::string event_text(const json::Value& event) {
    std::string out = "event: ";
    if (const auto* type = event.get_string("type")) out += *type;
    out += "\ndata: ";
    json::write_to(out, event, json::Style::Sorted);
    // The blank line is what makes a client dispatch the event; without it the next event would
    // run into this one.
    out += "\n\n";
    return out;
}

std::string message_start_event(std::string_view id, std::string_view model) {
    json::Value usage = json::Value::object();
    // The counts are not known when the message opens; message_delta_event reports the final ones.
    usage.set("input_tokens", 0);
    usage.set("output_tokens", 0);
    json::Value message = typed("message");
    message.set("id", id);
    message.set("role", "assistant");
    message.set("model", model);
    message.set("content", json::Value::array());
    message.set("stop_reason", nullptr);
    message.set("stop_sequence", nullptr);
    message.set("usage", std::move(usage));
    json::Value e = typed("message_start");
    e.set("message", std::move(message));
    return event_text(e);
}

std::string ping_event() { return event_text(typed("ping")); }

std::string text_block_start_event(std::uint32_t index) {
    json::Value block = typed("text");
    block.set("text", "");
    return block_start(index, std::move(block));
}

std::string thinking_block_start_event(std::uint32_t index) {
    json::Value block = typed("thinking");
    block.set("thinking", "");
    block.set("signature", "");
    return block_start(index, std::move(block));
}

std::string tool_block_start_event(std::uint32_t index, std::string_view id, std::string_view name) {
    json::Value block = typed("tool_use");
    block.set("id", id);
    block.set("name", name);
    // The input starts out as an empty object; the arguments follow as pieces of text through
    // input_json_delta_event.
    block.set("input", json::Value::object());
    return block_start(index, std::move(block));
}

std::string text_delta_event(std::uint32_t index, std::string_view text) {
    return block_delta(index, "text_delta", "text", text);
}

std::string thinking_delta_event(std::uint32_t index, std::string_view thinking) {
    return block_delta(index, "thinking_delta", "thinking", thinking);
}

// The piece travels as a JSON string, so it may be cut at any point and need not parse by itself.
std::string input_json_delta_event(std::uint32_t index, std::string_view partial_json) {
    return block_delta(index, "input_json_delta", "partial_json", partial_json);
}

std::string block_stop_event(std::uint32_t index) {
    json::Value e = typed("content_block_stop");
    e.set("index", index);
    return event_text(e);
}

std::string message_delta_event(std::string_view stop_reason, const common::TokenUsage& usage) {
    json::Value delta = json::Value::object();
    delta.set("stop_reason", stop_reason);
    delta.set("stop_sequence", nullptr);
    json::Value counts = json::Value::object();
    counts.set("input_tokens", usage.input_tokens);
    counts.set("output_tokens", usage.output_tokens);
    json::Value e = typed("message_delta");
    e.set("delta", std::move(delta));
    e.set("usage", std::move(counts));
    return event_text(e);
}

std::string message_stop_event() { return event_text(typed("message_stop")); }

std::string error_event(std::string_view message) {
    json::Value error = typed("api_error");
    error.set("message", message);
    json::Value e = typed("error");
    e.set("error", std::move(error));
    return event_text(e);
}

std::string_view stop_reason_for(std::string_view finish_reason) {
    if (finish_reason == "tool_calls") return "tool_use";
    if (finish_reason == "length") return "max_tokens";
    return "end_turn";
}

bool is_finish_reason(const json::Value* finish_reason) {
    if (finish_reason == nullptr) return false;
    const auto* s = finish_reason->if_string();
    // A JSON null is not a string and fails here as well, so the chunks in mid-answer do not count
    // as finished.
    return s != nullptr && !s->empty() && *s != "null";
}

std::optional<std::uint64_t> count_at(const json::Value& v, std::string_view pointer) {
    const auto* n = v.pointer(pointer);
    return n ? n->as_u64() : std::nullopt;
}

}  // namespace vorn::adapters::anthropic_chat
