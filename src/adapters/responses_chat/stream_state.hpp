#pragma once
// The conversion state of one streamed Responses answer, its ids, and the builders of the
// events that announce and advance its output items.
//
// Every event takes the state's `sequence_number` and advances it, so one stream numbers its
// events 1, 2, 3, ... without gaps. Every output item takes `next_output_index` when it is
// first seen.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/common/chat_translator.hpp"
#include "adapters/responses_chat/request_context.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::responses_chat {

struct ResponsesToolCallState {
    std::string call_id;
    std::string name;       // as the upstream sent it
    std::string arguments;  // every argument piece, in arrival order
    std::vector<std::string> pending_deltas;  // pieces that arrived before the announcement
    std::uint32_t output_index = 0;
    bool announced = false;
    bool is_custom = false;
};

struct ResponsesStreamState {
    std::string response_id;
    std::string message_item_id;
    std::string reasoning_item_id;
    std::string model;
    std::string answer_text;
    std::string reasoning_text;
    std::vector<std::string> samples;  // the first five upstream payloads, cut to 500 characters
    ResponsesRequestContext request_context;
    // Upstream tool-call index -> call; command-mode calls use the keys from 10000 on.
    std::map<std::uint64_t, ResponsesToolCallState> tool_calls;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t estimated_input_tokens = 0;
    std::uint32_t sequence_number = 1;
    std::uint32_t next_output_index = 0;
    std::uint32_t message_output_index = 0;
    std::uint32_t reasoning_output_index = 0;
    bool completed = false;
    bool message_started = false;
    bool reasoning_started = false;
    bool usage_estimated = false;
    // The error chunk that ended the stream, if one did (the gateway fails the attempt over
    // when it arrives before the answer was committed).
    std::optional<common::UpstreamErrorReport> upstream_error;
};

struct ResponseIds {
    std::string response_id;        // "vorn-resp-<ms>"
    std::string message_item_id;    // "msg_<ms>"
    std::string reasoning_item_id;  // "rs_<ms>"
};
ResponseIds make_response_ids(std::uint64_t unix_millis);

// "event: <type>\ndata: <json>\n\n" (or "data: <json>\n\n" without a type); keys sorted.
std::string sse_event_text(const core::json::Value& event);

// Numbers the event with the state's next sequence number and frames it.
std::string emit_event(ResponsesStreamState& state, core::json::Value event);

// Announce the message / reasoning item once (item added + its first part added).
std::string open_message_item(ResponsesStreamState& state);
std::string open_reasoning_item(ResponsesStreamState& state);

// The in-progress item of a tool call, under the client's tool name.
core::json::Value tool_call_item(std::string_view call_id, std::string_view upstream_name, bool is_custom,
                                 const ResponsesRequestContext& ctx);

std::string function_call_arguments_delta_event(std::uint32_t& sequence_number, std::string_view call_id,
                                                std::uint32_t output_index, std::string_view piece);

// The delta events of the message and the reasoning summary.
std::string output_text_delta_event(ResponsesStreamState& state, std::string_view piece);
std::string reasoning_delta_event(ResponsesStreamState& state, std::string_view piece);

}  // namespace vorn::adapters::responses_chat
