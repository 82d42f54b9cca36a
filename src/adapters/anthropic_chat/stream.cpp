/*
 * Turns the chunks of a chat-completions stream into Anthropic events, appended to the caller's
 * list. Data enters through handle_stream_line or handle_stream_data, passes handle_payload, which
 * spots the end marker and parses, and reaches handle_chunk. The state carries what must last
 * between chunks: open blocks, the next block index, tool calls under way, token counts and the
 * pending stop reason. A stream ends once, through finish_stream or fail_stream; both set
 * finished, after which further input adds nothing.
 */
#include "adapters/anthropic_chat/stream.hpp"

#include <algorithm>

#include "adapters/anthropic_chat/events.hpp"
#include "adapters/common/chat_error_report.hpp"
#include "core/json/parse.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {

// Stands in for a missing choice or delta, so that handle_chunk can look up members without null
// tests. It is static because handle_chunk keeps a pointer to it.
const json::Value& empty_object() {
    static const json::Value empty = json::Value::object();
    return empty;
}

// Array parts are joined without a separator, since they are pieces of one running text; a line
// feed here would show up in the answer.
std::string delta_text(const json::Value& content) {
    if (const auto* s = content.if_string()) return *s;
    std::string out;
    if (const auto* a = content.if_array()) {
        for (const auto& part : *a) {
            if (const auto* t = part.get_string("text")) out += *t;
        }
    }
    return out;
}

// Opens the block of a tool call, after closing open text and thinking blocks. Its index comes
// from the counter that those blocks share. The tool block itself stays open until finish_stream,
// as more arguments may follow.
void start_tool(AnthropicStreamState& state, ToolCallState& call, Events& out) {
    close_text_blocks(state, out);
    call.block_index = state.next_block_index++;
    call.started = true;
    if (call.id.empty()) call.id = new_tool_use_id();
    if (call.name.empty()) call.name = "tool";
    out.push_back(tool_block_start_event(call.block_index, call.id, call.name));
    // Fragments that came before the call could be announced go out as its first delta.
    if (!call.arguments.empty()) out.push_back(input_json_delta_event(call.block_index, call.arguments));
}

void handle_tool_calls(AnthropicStreamState& state, const json::Array& calls, Events& out) {
    for (const auto& element : calls) {
        const auto index = element.find("index") ? element.find("index")->as_u64().value_or(0) : 0;
        auto& call = state.tool_calls[index];
        // An empty id or name never replaces a known one, and both are fixed once announced.
        if (!call.started) {
            if (const auto* id = element.get_string("id"); id && !id->empty()) call.id = *id;
            if (const auto* name = element.pointer("/function/name"); name && name->is_string() &&
                                                                     !name->as_string().empty()) {
                call.name = name->as_string();
            }
        }
        std::string_view fragment;
        if (const auto* args = element.pointer("/function/arguments"); args && args->is_string()) {
            fragment = args->as_string();
        }
        // Remembered before start_tool sets the flag. That function sends all arguments gathered
        // so far, this fragment included, so sending the fragment again would double it. If {"a"
        // comes before the name and :1} along with it, a single delta carries {"a":1}.
        const bool was_started = call.started;
        call.arguments += fragment;
        if (!was_started && !call.name.empty()) {
            start_tool(state, call, out);
        } else if (was_started && !fragment.empty()) {
            out.push_back(input_json_delta_event(call.block_index, fragment));
        }
    }
}

// Reads a usage object; true when it reported counts (a report of zeros only is a placeholder
// some upstreams repeat on every chunk, and changes nothing).
bool read_usage(AnthropicStreamState& state, const json::Value& usage) {
    // The chat name goes first; once that member is present it settles the matter, even when its
    // value is not a count.
    auto count = [&](std::string_view primary, std::string_view secondary) -> std::optional<std::uint64_t> {
        if (const auto* v = usage.find(primary)) return v->as_u64();
        if (const auto* v = usage.find(secondary)) return v->as_u64();
        return std::nullopt;
    };
    const auto input = count("prompt_tokens", "input_tokens");
    const auto output = count("completion_tokens", "output_tokens");
    if (input.value_or(0) == 0 && output.value_or(0) == 0) return input.has_value() || output.has_value();
    // Replaces the running estimate kept by handle_chunk: with 12 estimated and 9 reported, the
    // result is 9. A count missing from the report leaves the old value.
    if (input) state.input_tokens = *input;
    if (output) state.output_tokens = *output;
    state.has_output = true;
    return true;
}

void handle_chunk(AnthropicStreamState& state, const json::Value& chunk, std::string_view raw, Events& out) {
    if (auto report = common::chat_chunk_error(chunk, raw)) {
        // The message has to be read before the report is moved into the state on the next line.
        fail_stream(state, report->message, out);
        state.upstream_error = std::move(*report);
        return;
    }
    const json::Value* choice = &empty_object();
    if (const auto* choices = chunk.find("choices"); choices && choices->is_array() && !choices->as_array().empty()) {
        choice = &choices->as_array().front();
    }
    const json::Value* delta = choice->find("delta");
    if (delta == nullptr) delta = &empty_object();

    // The opening events wait for the first chunk that is not an error, so an upstream that fails
    // at once yields the error event alone.
    if (!state.started) {
        state.started = true;
        out.push_back(message_start_event(state));
        out.push_back(ping_event());
    }

    if (const auto* content = delta->find("content")) {
        auto text = delta_text(*content);
        if (!text.empty()) {
            if (!state.text_block) {
                // Indexes follow the order of opening. Text, a tool call and then more text get 0,
                // 1 and 2, because start_tool closed the first text block.
                state.text_block = state.next_block_index++;
                out.push_back(text_block_start_event(*state.text_block));
            }
            // Until the upstream reports usage, each Unicode scalar value counts as one token, so
            // "Hello" adds 5.
            state.output_tokens += core::text::scalar_count(text);
            state.has_output = true;
            out.push_back(text_delta_event(*state.text_block, text));
        }
    }
    if (const auto* reasoning = delta->get_string("reasoning_content"); reasoning && !reasoning->empty()) {
        if (!state.thinking_block) {
            state.thinking_block = state.next_block_index++;
            out.push_back(thinking_block_start_event(*state.thinking_block));
        }
        out.push_back(thinking_delta_event(*state.thinking_block, *reasoning));
        state.has_output = true;
    }
    if (const auto* calls = delta->find("tool_calls"); calls && calls->is_array() && !calls->as_array().empty()) {
        handle_tool_calls(state, calls->as_array(), out);
        state.has_output = true;
    }

    bool usage_reported = false;
    if (const auto* usage = chunk.find("usage"); usage && usage->is_object()) {
        usage_reported = read_usage(state, *usage);
    }
    // The first finish reason wins. It is only noted here, because the usage may come in a later
    // chunk, often one with no choices.
    if (const auto* reason = choice->find("finish_reason"); is_finish_reason(reason) && !state.pending_stop_reason) {
        state.pending_stop_reason = std::string(stop_reason_for(reason->as_string()));
    }
    // With both the reason and the usage at hand nothing more is awaited. If no usage comes, the
    // "[DONE]" marker or a call of finish ends the stream instead.
    if (state.pending_stop_reason && usage_reported) {
        const std::string reason = *state.pending_stop_reason;
        finish_stream(state, reason, out);
    }
}

void handle_payload(AnthropicStreamState& state, std::string_view data, Events& out) {
    if (state.finished) return;
    if (core::text::trim(data) == "[DONE]") {
        finish_stream(state, state.pending_stop_reason.value_or("end_turn"), out);
        return;
    }
    auto chunk = json::parse(data);
    // A payload that is not JSON is skipped and the stream goes on.
    if (!chunk) return;
    handle_chunk(state, *chunk, data, out);
}

}  // namespace

std::string message_start_event(const AnthropicStreamState& state) {
    return message_start_event(state.id, state.model);
}

// The resets make later text open a new block under a new index, and a second call adds no further
// stop events.
void close_text_blocks(AnthropicStreamState& state, Events& out) {
    if (state.text_block) out.push_back(block_stop_event(*state.text_block));
    if (state.thinking_block) out.push_back(block_stop_event(*state.thinking_block));
    state.text_block.reset();
    state.thinking_block.reset();
}

void finish_stream(AnthropicStreamState& state, std::string_view stop_reason, Events& out) {
    if (state.finished) return;
    const std::string reason(stop_reason);  // may point into the state
    state.finished = true;
    state.pending_stop_reason.reset();
    if (!state.started) {
        state.started = true;
        out.push_back(message_start_event(state));
    }
    // A call that got an id but never a name is still handed over, under the fallback name.
    for (auto& [index, call] : state.tool_calls) {
        if (!call.started && !call.id.empty()) start_tool(state, call, out);
    }
    close_text_blocks(state, out);
    std::vector<std::uint32_t> tool_blocks;
    for (const auto& [index, call] : state.tool_calls) {
        if (call.started) tool_blocks.push_back(call.block_index);
    }
    // Calls can be announced in another order than the one they are stored in; sorting gives the
    // stop events ascending block indexes.
    std::sort(tool_blocks.begin(), tool_blocks.end());
    for (auto index : tool_blocks) out.push_back(block_stop_event(index));
    out.push_back(message_delta_event(reason, {state.input_tokens, state.output_tokens}));
    out.push_back(message_stop_event());
}

// Ends the stream with the error event alone: open blocks get no stop event, and neither
// message_delta nor message_stop follows.
void fail_stream(AnthropicStreamState& state, std::string_view message, Events& out) {
    if (state.finished) return;
    state.finished = true;
    state.pending_stop_reason.reset();
    out.push_back(error_event(message));
}

void handle_stream_data(AnthropicStreamState& state, std::string_view data, Events& out) {
    if (state.finished) return;
    // Declared outside the branch because data may point into it for the rest of the function.
    std::string decoded;
    if (!core::text::is_valid_utf8(data)) {
        decoded = core::text::decode_lossy(data);
        data = decoded;
    }
    if (data.find('\n') == std::string_view::npos || json::parse(data)) {
        handle_payload(state, data, out);
        return;
    }
    // Several data lines in one event that do not form one JSON text: an upstream that left
    // out the blank lines between its chunks. Each line is a chunk of its own.
    std::size_t pos = 0;
    // The position may equal the size, which is the empty rest after a final line feed; it is
    // skipped, and the next position ends the loop. The test of finished stops at a line that
    // ended the stream.
    while (pos <= data.size() && !state.finished) {
        auto end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        auto line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) handle_payload(state, line, out);
        pos = end + 1;
    }
}

// Takes one raw line of the event stream. Lines of other fields, comments and blank lines are
// ignored, and only one space after the colon is dropped, as the event stream format has it.
void handle_stream_line(AnthropicStreamState& state, std::string_view line, Events& out) {
    if (!line.starts_with("data:")) return;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    handle_stream_data(state, line, out);
}

ChatToAnthropicStream::ChatToAnthropicStream(std::string model, std::optional<std::string> message_id) {
    state_.id = message_id ? std::move(*message_id) : new_message_id();
    state_.model = std::move(model);
}

// For an upstream that closes without "[DONE]". The noted stop reason is used if there is one; on
// a stream already ended this adds nothing.
void ChatToAnthropicStream::finish(Events& out) {
    finish_stream(state_, state_.pending_stop_reason.value_or("end_turn"), out);
}

}  // namespace vorn::adapters::anthropic_chat
