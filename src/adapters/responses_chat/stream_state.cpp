#include "adapters/responses_chat/stream_state.hpp"

#include <utility>

#include "adapters/responses_chat/answer.hpp"
#include "core/json/write.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

ResponseIds make_response_ids(std::uint64_t unix_millis) {
    std::string t = std::to_string(unix_millis);
    return {"vorn-resp-" + t, "msg_" + t, "rs_" + t};
}

std::string sse_event_text(const json::Value& event) {
    std::string out;
    const std::string* type = event.get_string("type");
    if (type && !type->empty()) {
        out.reserve(type->size() + 64);
        out += "event: ";
        out += *type;
        out += '\n';
    }
    out += "data: ";
    json::write_to(out, event, json::Style::Sorted);
    out += "\n\n";
    return out;
}

std::string emit_event(ResponsesStreamState& state, json::Value event) {
    event.set("sequence_number", json::Value(state.sequence_number++));
    return sse_event_text(event);
}

std::string open_message_item(ResponsesStreamState& state) {
    if (state.message_started) return {};
    state.message_started = true;
    state.message_output_index = state.next_output_index++;
    std::string out = emit_event(state, json::Value(json::Object{
        {"type", "response.output_item.added"},
        {"output_index", json::Value(state.message_output_index)},
        {"item", json::Value(json::Object{{"type", "message"},
                                          {"id", json::Value(state.message_item_id)},
                                          {"role", "assistant"},
                                          {"status", "in_progress"},
                                          {"content", json::Value::array()}})},
    }));
    out += emit_event(state, json::Value(json::Object{
        {"type", "response.content_part.added"},
        {"item_id", json::Value(state.message_item_id)},
        {"output_index", json::Value(state.message_output_index)},
        {"content_index", 0},
        {"part", json::Value(json::Object{{"type", "output_text"}, {"text", ""}})},
    }));
    return out;
}

std::string open_reasoning_item(ResponsesStreamState& state) {
    if (state.reasoning_started) return {};
    state.reasoning_started = true;
    state.reasoning_output_index = state.next_output_index++;
    std::string out = emit_event(state, json::Value(json::Object{
        {"type", "response.output_item.added"},
        {"output_index", json::Value(state.reasoning_output_index)},
        {"item", json::Value(json::Object{
                     {"type", "reasoning"}, {"id", json::Value(state.reasoning_item_id)}, {"summary", json::Value::array()}})},
    }));
    out += emit_event(state, json::Value(json::Object{
        {"type", "response.reasoning_summary_part.added"},
        {"item_id", json::Value(state.reasoning_item_id)},
        {"output_index", json::Value(state.reasoning_output_index)},
        {"summary_index", 0},
        {"part", json::Value(json::Object{{"type", "summary_text"}, {"text", ""}})},
    }));
    return out;
}

json::Value tool_call_item(std::string_view call_id, std::string_view upstream_name, bool is_custom,
                           const ResponsesRequestContext& ctx) {
    std::string id(call_id);
    if (is_custom)
        return json::Value(json::Object{{"type", "custom_tool_call"},
                                        {"id", json::Value("ctc_" + id)},
                                        {"call_id", json::Value(id)},
                                        {"name", json::Value(client_tool_name(upstream_name, ctx))},
                                        {"input", ""},
                                        {"status", "in_progress"}});
    return json::Value(json::Object{{"type", "function_call"},
                                    {"id", json::Value("fc_" + id)},
                                    {"call_id", json::Value(id)},
                                    {"name", json::Value(client_tool_name(upstream_name, ctx))},
                                    {"arguments", ""},
                                    {"status", "in_progress"}});
}

std::string function_call_arguments_delta_event(std::uint32_t& sequence_number, std::string_view call_id,
                                                std::uint32_t output_index, std::string_view piece) {
    return sse_event_text(json::Value(json::Object{
        {"type", "response.function_call_arguments.delta"},
        {"sequence_number", json::Value(sequence_number++)},
        {"item_id", json::Value("fc_" + std::string(call_id))},
        {"output_index", json::Value(output_index)},
        {"delta", json::Value(piece)},
    }));
}

std::string output_text_delta_event(ResponsesStreamState& state, std::string_view piece) {
    return emit_event(state, json::Value(json::Object{
        {"type", "response.output_text.delta"},
        {"item_id", json::Value(state.message_item_id)},
        {"output_index", json::Value(state.message_output_index)},
        {"content_index", 0},
        {"delta", json::Value(piece)},
    }));
}

std::string reasoning_delta_event(ResponsesStreamState& state, std::string_view piece) {
    return emit_event(state, json::Value(json::Object{
        {"type", "response.reasoning_summary_text.delta"},
        {"item_id", json::Value(state.reasoning_item_id)},
        {"output_index", json::Value(state.reasoning_output_index)},
        {"summary_index", 0},
        {"delta", json::Value(piece)},
    }));
}

}  // namespace vorn::adapters::responses_chat
