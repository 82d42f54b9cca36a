#pragma once
// Chat-completions event stream -> Anthropic event stream, as an incremental state machine.
//
// The caller cuts the upstream body into server-sent events and feeds each event's data; every
// produced element is one Anthropic event, ready to be written and flushed on its own. One
// block numbering runs over text, thinking and tool blocks in the order they open.
//
// The message closes (open blocks stopped, message_delta with the stop reason and the usage,
// message_stop) once both are known: after a finish reason, at the next chunk that carries
// usage (the finish chunk itself included), at "[DONE]", or at the end of the upstream. An
// error chunk, or a transport failure, ends the stream with an "error" event instead. Nothing
// is produced after the stream's terminal event.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/common/chat_translator.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::anthropic_chat {

using Events = common::ChatStreamTranslator::Events;

struct ToolCallState {
    std::string id;
    std::string name;
    std::string arguments;  // every fragment received, in order
    std::uint32_t block_index = 0;
    bool started = false;
};

struct AnthropicStreamState {
    std::string id;     // "msg_" and a random UUID
    std::string model;  // the model name the client sees
    std::optional<std::uint32_t> text_block;
    std::optional<std::uint32_t> thinking_block;
    std::map<std::uint64_t, ToolCallState> tool_calls;  // by upstream tool-call index
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint32_t next_block_index = 0;
    bool started = false;   // message_start sent
    // Text, thinking, a tool call or a usage report with counts arrived.
    bool has_output = false;
    bool finished = false;  // terminal event sent (message_stop or error)
    // The stop reason of a finish chunk whose usage has not come yet.
    std::optional<std::string> pending_stop_reason;
    std::optional<common::UpstreamErrorReport> upstream_error;
};

// One event's data: "[DONE]", a chat chunk, or something skipped (not JSON).
void handle_stream_data(AnthropicStreamState& state, std::string_view data, Events& out);
// One received line: only "data:" lines count (one space after the colon is dropped).
void handle_stream_line(AnthropicStreamState& state, std::string_view line, Events& out);
// Closes the message with `stop_reason`; nothing when the stream has already ended.
void finish_stream(AnthropicStreamState& state, std::string_view stop_reason, Events& out);
// Ends the stream with an "error" event; nothing when it has already ended.
void fail_stream(AnthropicStreamState& state, std::string_view message, Events& out);
// content_block_stop for the open text block, then the open thinking block; both close.
void close_text_blocks(AnthropicStreamState& state, Events& out);
std::string message_start_event(const AnthropicStreamState& state);

class ChatToAnthropicStream final : public common::ChatStreamTranslator {
public:
    // `model` is the name the client asked for; the message id is made here unless given.
    explicit ChatToAnthropicStream(std::string model, std::optional<std::string> message_id = std::nullopt);

    void feed(std::string_view data, Events& out) override { handle_stream_data(state_, data, out); }
    void feed_line(std::string_view line, Events& out) { handle_stream_line(state_, line, out); }
    // The upstream ended: closes the message with the stop reason seen, else "end_turn".
    void finish(Events& out) override;
    void fail(std::string_view message, Events& out) override { fail_stream(state_, message, out); }

    [[nodiscard]] bool finished() const override { return state_.finished; }
    [[nodiscard]] const std::optional<common::UpstreamErrorReport>& upstream_error() const override {
        return state_.upstream_error;
    }
    [[nodiscard]] common::TokenUsage usage() const override { return {state_.input_tokens, state_.output_tokens}; }
    [[nodiscard]] bool has_output() const override { return state_.has_output; }
    [[nodiscard]] const AnthropicStreamState& state() const { return state_; }

private:
    AnthropicStreamState state_;
};

}  // namespace vorn::adapters::anthropic_chat
