#include "adapters/responses_chat/stream_completion.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "adapters/common/command_mode.hpp"
#include "adapters/common/token_estimate.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "core/log/log.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

json::Value text_part(std::string_view type, const std::string& text) {
    return json::Value(json::Object{{"type", json::Value(type)}, {"text", json::Value(text)}});
}

void settle_usage(ResponsesStreamState& s) {
    std::uint64_t o = s.output_tokens, i = s.input_tokens, e = s.estimated_input_tokens;
    if (o == 0) {
        std::string joined = s.answer_text + s.reasoning_text;
        for (const auto& [key, call] : s.tool_calls) {
            joined += call.name;
            joined += call.arguments;
        }
        if (!joined.empty()) s.output_tokens = common::estimate_text_tokens(joined);
    }
    if (i == 0 && e != 0) s.input_tokens = e;
    if (o != 0 || i != 0)
        s.usage_estimated = false;
    else if (e != 0)
        s.usage_estimated = true;
    else
        s.usage_estimated = s.output_tokens != 0;
}

std::string announce_nameless_calls(ResponsesStreamState& s) {
    const ResponsesRequestContext& ctx = s.request_context;
    std::string out;
    std::string fallback;
    for (auto& [key, call] : s.tool_calls) {
        if (!call.name.empty()) continue;
        if (fallback.empty()) {
            std::set<std::string> names(ctx.custom_tools.begin(), ctx.custom_tools.end());
            for (const auto& [up, client] : ctx.upstream_to_client) names.insert(up);
            fallback = names.size() == 1 ? *names.begin() : std::string(fallback_tool_name);
        }
        call.name = fallback;
        call.announced = true;
        call.is_custom = ctx.custom_tools.contains(fallback);
        std::vector<std::string> pieces = std::move(call.pending_deltas);
        call.pending_deltas.clear();
        core::log::warn(target, "上游流式工具调用始终未提供 name，使用兜底工具名并补齐事件",
                 {{"call_id", call.call_id}, {"fallback", fallback}});
        out += emit_event(s, json::Value(json::Object{
                                 {"type", "response.output_item.added"},
                                 {"output_index", json::Value(call.output_index)},
                                 {"item", tool_call_item(call.call_id, fallback, call.is_custom, ctx)},
                             }));
        if (!call.is_custom)
            for (const std::string& piece : pieces)
                out += function_call_arguments_delta_event(s.sequence_number, call.call_id, call.output_index, piece);
    }
    return out;
}

json::Value finished_call_item(const ResponsesToolCallState& call, const ResponsesRequestContext& ctx) {
    std::string name = client_tool_name(call.name, ctx);
    if (call.is_custom)
        return json::Value(json::Object{{"type", "custom_tool_call"},
                                        {"id", json::Value("ctc_" + call.call_id)},
                                        {"call_id", json::Value(call.call_id)},
                                        {"name", json::Value(std::move(name))},
                                        {"input", json::Value(custom_tool_input(call.arguments))},
                                        {"status", "completed"}});
    return json::Value(json::Object{{"type", "function_call"},
                                    {"id", json::Value("fc_" + call.call_id)},
                                    {"call_id", json::Value(call.call_id)},
                                    {"name", json::Value(std::move(name))},
                                    {"arguments", json::Value(call.arguments)},
                                    {"status", "completed"}});
}

json::Value failed_stream_response(const ResponsesStreamState& s, std::string_view message) {
    return json::Value(json::Object{
        {"id", json::Value(s.response_id)},
        {"object", "response"},
        {"status", "failed"},
        {"model", json::Value(s.model)},
        {"error", json::Value(json::Object{
                      {"message", json::Value(message)}, {"type", "upstream_error"}, {"code", nullptr}, {"param", nullptr}})},
    });
}

}  // namespace

std::string finish_responses_stream(ResponsesStreamState& s) {
    if (s.completed) return {};
    if (!s.tool_calls.empty() || !s.answer_text.empty() || !s.reasoning_text.empty()) return complete_responses_stream(s);
    core::log::warn(target, "上游流式响应为空（无正文/工具/推理），降级为 Responses failed");
    return fail_responses_stream(s, empty_stream_message);
}

std::string fail_responses_stream(ResponsesStreamState& s, std::string_view error_text) {
    if (s.completed) return {};
    bool arrived = !s.answer_text.empty() || !s.reasoning_text.empty() || !s.tool_calls.empty() || s.message_started ||
                   s.reasoning_started;
    if (arrived) {
        core::log::warn(target, "上游流中途断开，收成 completed", {{"error", error_text}});
        if (s.answer_text.empty()) {
            s.answer_text = std::string(interruption_tip);
        } else if (s.answer_text.find(interruption_marker) == std::string::npos) {
            s.answer_text += '\n';
            s.answer_text += interruption_tip;
        }
        return complete_responses_stream(s);
    }
    s.completed = true;
    std::string out = emit_event(s, json::Value(json::Object{
                                        {"type", "response.failed"},
                                        {"response", failed_stream_response(s, error_text)},
                                    }));
    out += end_marker;
    return out;
}

std::string complete_command_mode_answer(ResponsesStreamState& s) {
    const ResponsesRequestContext& ctx = s.request_context;
    std::string shell = common::pick_shell_tool(ctx.declared_tools, ctx.custom_tools);
    common::CommandModeAnswer answer = common::convert_command_mode_answer(s.answer_text, s.response_id, shell);
    if (answer.items.empty() && answer.text == s.answer_text) return {};
    std::string out;
    if (answer.text != s.answer_text) {
        if (s.message_started) {
            if (s.answer_text.find(common::command_mode_notice) == std::string::npos &&
                answer.text.find(common::command_mode_notice) != std::string::npos)
                out += output_text_delta_event(s, "\n" + std::string(common::command_mode_notice));
        } else if (!answer.text.empty()) {
            out += open_message_item(s);
            out += output_text_delta_event(s, answer.text);
        }
        s.answer_text = std::move(answer.text);
    }
    for (std::size_t i = 0; i < answer.items.size(); ++i) {
        const json::Value& item = answer.items[i];
        const std::string* c = item.get_string("call_id");
        const std::string* m = item.get_string("name");
        const std::string* a = item.get_string("arguments");
        ResponsesToolCallState call;
        call.call_id = c ? *c : std::string("cmd");
        call.name = m ? *m : shell;
        call.arguments = a ? *a : std::string("{}");
        call.output_index = s.next_output_index++;
        call.announced = true;
        out += emit_event(s, json::Value(json::Object{
                                 {"type", "response.output_item.added"},
                                 {"output_index", json::Value(call.output_index)},
                                 {"item", tool_call_item(call.call_id, call.name, false, ctx)},
                             }));
        out += function_call_arguments_delta_event(s.sequence_number, call.call_id, call.output_index, call.arguments);
        s.tool_calls[10000 + i] = std::move(call);
    }
    return out;
}

std::string complete_responses_stream(ResponsesStreamState& s) {
    if (s.completed) return {};
    s.completed = true;
    const ResponsesRequestContext& ctx = s.request_context;
    settle_usage(s);
    std::string out = announce_nameless_calls(s);
    if (ctx.command_mode && s.tool_calls.empty()) out += complete_command_mode_answer(s);
    if (s.tool_calls.empty() && s.answer_text.empty() && !s.reasoning_text.empty()) {
        core::log::warn(target, "codex stream: upstream only returned reasoning_content; promoting to output_text as fallback",
                 {{"reasoning_len", static_cast<std::uint64_t>(s.reasoning_text.size())}});
        out += open_message_item(s);
        s.answer_text = s.reasoning_text;
        out += output_text_delta_event(s, s.answer_text);
    }

    json::Array output;
    if (s.reasoning_started || !s.reasoning_text.empty()) {
        out += open_reasoning_item(s);
        json::Value item(json::Object{{"type", "reasoning"},
                                      {"id", json::Value(s.reasoning_item_id)},
                                      {"summary", json::Value(json::Array{text_part("summary_text", s.reasoning_text)})}});
        out += emit_event(s, json::Value(json::Object{{"type", "response.reasoning_summary_text.done"},
                                                      {"item_id", json::Value(s.reasoning_item_id)},
                                                      {"output_index", json::Value(s.reasoning_output_index)},
                                                      {"summary_index", 0},
                                                      {"text", json::Value(s.reasoning_text)}}));
        out += emit_event(s, json::Value(json::Object{{"type", "response.reasoning_summary_part.done"},
                                                      {"item_id", json::Value(s.reasoning_item_id)},
                                                      {"output_index", json::Value(s.reasoning_output_index)},
                                                      {"summary_index", 0},
                                                      {"part", text_part("summary_text", s.reasoning_text)}}));
        out += emit_event(s, json::Value(json::Object{{"type", "response.output_item.done"},
                                                      {"output_index", json::Value(s.reasoning_output_index)},
                                                      {"item", item}}));
        output.push_back(std::move(item));
    }
    if (s.message_started || !s.answer_text.empty()) {
        // A message that only holds the interruption tip was never announced: announce it now,
        // with its own output index, so that every closed item was opened first.
        out += open_message_item(s);
        json::Value item(json::Object{{"type", "message"},
                                      {"id", json::Value(s.message_item_id)},
                                      {"role", "assistant"},
                                      {"status", "completed"},
                                      {"content", json::Value(json::Array{text_part("output_text", s.answer_text)})}});
        out += emit_event(s, json::Value(json::Object{{"type", "response.output_text.done"},
                                                      {"item_id", json::Value(s.message_item_id)},
                                                      {"output_index", json::Value(s.message_output_index)},
                                                      {"content_index", 0},
                                                      {"text", json::Value(s.answer_text)}}));
        out += emit_event(s, json::Value(json::Object{{"type", "response.content_part.done"},
                                                      {"item_id", json::Value(s.message_item_id)},
                                                      {"output_index", json::Value(s.message_output_index)},
                                                      {"content_index", 0},
                                                      {"part", text_part("output_text", s.answer_text)}}));
        out += emit_event(s, json::Value(json::Object{{"type", "response.output_item.done"},
                                                      {"output_index", json::Value(s.message_output_index)},
                                                      {"item", item}}));
        output.push_back(std::move(item));
    }
    std::vector<const ResponsesToolCallState*> calls;
    calls.reserve(s.tool_calls.size());
    for (const auto& [key, call] : s.tool_calls) calls.push_back(&call);
    std::stable_sort(calls.begin(), calls.end(),
                     [](const auto* a, const auto* b) { return a->output_index < b->output_index; });
    for (const ResponsesToolCallState* call : calls) {
        json::Value item = finished_call_item(*call, ctx);
        if (call->is_custom)
            out += emit_event(s, json::Value(json::Object{{"type", "response.custom_tool_call_input.done"},
                                                          {"item_id", json::Value("ctc_" + call->call_id)},
                                                          {"output_index", json::Value(call->output_index)},
                                                          {"input", *item.find("input")}}));
        else
            out += emit_event(s, json::Value(json::Object{{"type", "response.function_call_arguments.done"},
                                                          {"item_id", json::Value("fc_" + call->call_id)},
                                                          {"output_index", json::Value(call->output_index)},
                                                          {"arguments", json::Value(call->arguments)}}));
        out += emit_event(s, json::Value(json::Object{
                                 {"type", "response.output_item.done"}, {"output_index", json::Value(call->output_index)}, {"item", item}}));
        output.push_back(std::move(item));
    }

    json::Value usage = responses_usage(s.input_tokens, s.output_tokens, s.usage_estimated);
    json::Value response(json::Object{{"id", json::Value(s.response_id)},
                                      {"object", "response"},
                                      {"status", "completed"},
                                      {"model", json::Value(s.model)},
                                      {"output", json::Value(std::move(output))},
                                      {"usage", usage}});
    out += emit_event(s, json::Value(json::Object{
                             {"type", "response.completed"}, {"response", std::move(response)}, {"usage", std::move(usage)}}));
    out += end_marker;
    return out;
}

}  // namespace vorn::adapters::responses_chat
