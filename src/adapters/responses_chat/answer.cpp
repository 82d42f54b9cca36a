#include "adapters/responses_chat/answer.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "adapters/common/chat_error_report.hpp"
#include "adapters/common/command_mode.hpp"
#include "adapters/common/json_members.hpp"
#include "adapters/responses_chat/input_items.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

std::string sorted(const json::Value& v) { return json::write(v, json::Style::Sorted); }

std::uint64_t unix_seconds(const core::time::Clock& clock) {
    std::int64_t ms = clock.now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

json::Value response_object(std::string id, std::string_view status, std::string_view model, json::Value output,
                            std::string output_text, json::Value usage, json::Value error, const core::time::Clock& clock) {
    return json::Value(json::Object{
        {"id", json::Value(std::move(id))},
        {"object", "response"},
        {"created_at", json::Value(unix_seconds(clock))},
        {"status", json::Value(status)},
        {"model", json::Value(model)},
        {"output", std::move(output)},
        {"output_text", json::Value(std::move(output_text))},
        {"usage", std::move(usage)},
        {"parallel_tool_calls", false},
        {"tool_choice", "auto"},
        {"store", false},
        {"incomplete_details", nullptr},
        {"error", std::move(error)},
    });
}

// A usage count: the first name when present (it must be a non-negative integer, else 0),
// else the second.
std::uint64_t usage_count(const json::Value& usage, std::string_view first, std::string_view second) {
    const json::Value* v = usage.find(first);
    if (!v) v = usage.find(second);
    if (!v) return 0;
    return v->as_u64().value_or(0);
}

std::string_view first_nonempty_string(const json::Value& v, std::string_view a, std::string_view b) {
    for (std::string_view key : {a, b})
        if (const std::string* s = v.get_string(key); s && !s->empty()) return *s;
    return {};
}

json::Value message_item(const std::string& id, std::string text) {
    return json::Value(json::Object{
        {"type", "message"},
        {"id", json::Value("msg_" + id)},
        {"role", "assistant"},
        {"status", "completed"},
        {"content", json::Value(json::Array{json::Value(json::Object{{"type", "output_text"}, {"text", json::Value(std::move(text))}})})},
    });
}

}  // namespace

json::Value responses_usage(std::uint64_t input, std::uint64_t output, bool estimated) {
    std::uint64_t total = input > std::numeric_limits<std::uint64_t>::max() - output
                              ? std::numeric_limits<std::uint64_t>::max()
                              : input + output;
    json::Value usage(json::Object{
        {"input_tokens", json::Value(input)},
        {"input_tokens_details", json::Value(json::Object{{"cached_tokens", 0}})},
        {"output_tokens", json::Value(output)},
        {"output_tokens_details", json::Value(json::Object{{"reasoning_tokens", 0}})},
        {"total_tokens", json::Value(total)},
    });
    if (estimated) usage.set("vorn_estimated", true);
    return usage;
}

std::string client_tool_name(std::string_view upstream_name, const ResponsesRequestContext& ctx) {
    if (auto it = ctx.upstream_to_client.find(std::string(upstream_name)); it != ctx.upstream_to_client.end())
        return it->second;
    return std::string(upstream_name);
}

bool is_custom_tool_name(std::string_view name, const ResponsesRequestContext& ctx) {
    if (ctx.custom_tools.contains(std::string(name))) return true;
    if (ctx.client_declared_tools) return false;
    return name == "apply_patch" || name == "write_stdin" || name == "shell" || name == "exec";
}

std::string custom_tool_input(std::string_view arguments) {
    std::string_view trimmed = core::text::trim(arguments);
    if (trimmed.empty()) return {};
    auto parsed = json::parse(trimmed);
    if (parsed && parsed->is_object()) {
        if (const json::Value* input = parsed->find("input"))
            return input->is_string() ? input->as_string() : sorted(*input);
    }
    return std::string(trimmed);
}

std::string failed_response_body(std::string_view model, std::string_view message, const core::time::Clock& clock) {
    json::Value error(json::Object{
        {"message", json::Value(message)}, {"type", "upstream_error"}, {"code", nullptr}, {"param", nullptr}});
    return sorted(response_object("vorn-resp-error", "failed", model, json::Value::array(), "",
                                  responses_usage(0, 0, false), std::move(error), clock));
}

std::string chat_completion_to_response(std::string_view body, std::string_view model,
                                        const ResponsesRequestContext& ctx, const core::time::Clock& clock) {
    return convert_chat_completion(body, model, ctx, clock).body;
}

WholeResponse convert_chat_completion(std::string_view body, std::string_view model, const ResponsesRequestContext& ctx,
                                      const core::time::Clock& clock) {
    if (core::text::trim(body).empty()) {
        core::log::warn(target, "上游返回空响应体，降级为 Responses failed 而非伪装成功");
        return {failed_response_body(model, "上游返回空响应体", clock)};
    }
    auto parsed = json::parse(body);
    if (parsed && common::chat_answer_error(*parsed, body)) {
        std::string message = "上游返回错误响应";
        if (const json::Value* m = parsed->pointer("/error/message"); m && m->is_string())
            message = m->as_string();
        else if (const std::string* e = parsed->get_string("error"))
            message = *e;
        core::log::warn(target, "上游 Chat 错误体转为 Responses failed，避免客户端按成功解析", {{"message", message}});
        return {failed_response_body(model, message, clock)};
    }
    if (!parsed) {
        std::string error = parsed.error().text();
        core::log::warn(target, "上游返回非法 JSON，降级为 Responses failed 而非伪装成功", {{"error", error}});
        return {failed_response_body(model, "上游返回非法 JSON：" + error, clock)};
    }
    const json::Value& root = *parsed;
    const json::Value* choices = root.find("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) {
        core::log::warn(target, "上游返回空 choices，降级为 Responses failed 而非伪装 completed");
        return {failed_response_body(model, "上游返回空 choices / 无有效内容", clock)};
    }
    static const json::Value empty_object = json::Value::object();
    const json::Value* message = choices->as_array().front().find("message");
    if (!message) message = &empty_object;

    std::string answer;
    if (const json::Value* c = message->find("content"))
        if (auto t = value_text(*c)) answer = std::move(*t);
    std::string reasoning(first_nonempty_string(*message, "reasoning_content", "reasoning"));
    std::string id = "vorn-resp";
    if (const std::string* s = root.get_string("id")) id = *s;

    json::Array output;
    if (!reasoning.empty()) {
        output.push_back(json::Value(json::Object{
            {"type", "reasoning"},
            {"id", json::Value("rs_" + id)},
            {"summary", json::Value(json::Array{json::Value(json::Object{{"type", "summary_text"}, {"text", json::Value(reasoning)}})})},
        }));
        if (answer.empty()) {
            core::log::warn(target, "codex non-stream: only reasoning_content present; also emitting as output_text fallback",
                     {{"reasoning_len", static_cast<std::uint64_t>(reasoning.size())}});
            answer = reasoning;
        }
    }
    std::vector<json::Value> command_items;
    if (ctx.command_mode) {
        std::string shell = common::pick_shell_tool(ctx.declared_tools, ctx.custom_tools);
        common::CommandModeAnswer cmd = common::convert_command_mode_answer(answer, id, shell);
        answer = std::move(cmd.text);
        command_items = std::move(cmd.items);
        // Command calls name upstream tools, like the calls the upstream makes itself.
        for (json::Value& item : command_items)
            if (const std::string* n = item.get_string("name")) item.set("name", json::Value(client_tool_name(*n, ctx)));
    }
    if (!answer.empty()) output.push_back(message_item(id, answer));
    const json::Value* calls = message->find("tool_calls");
    bool has_calls = calls && calls->is_array() && !calls->as_array().empty();
    if (calls && calls->is_array()) {
        const json::Array& list = calls->as_array();
        for (std::size_t index = 0; index < list.size(); ++index) {
            const json::Value& call = list[index];
            std::string call_id = "call";
            if (const std::string* s = call.get_string("id")) call_id = *s;
            std::string upstream = "function";
            if (const json::Value* n = call.pointer("/function/name"); n && n->is_string()) upstream = n->as_string();
            std::string arguments = "{}";
            if (const json::Value* a = call.pointer("/function/arguments"))
                arguments = a->is_string() ? a->as_string() : sorted(*a);
            std::string suffix = call_id + "_" + std::to_string(index);
            if (is_custom_tool_name(upstream, ctx)) {
                output.push_back(json::Value(json::Object{
                    {"type", "custom_tool_call"},
                    {"id", json::Value("ctc_" + suffix)},
                    {"call_id", json::Value(call_id)},
                    {"name", json::Value(client_tool_name(upstream, ctx))},
                    {"input", json::Value(custom_tool_input(arguments))},
                    {"status", "completed"},
                }));
            } else {
                output.push_back(json::Value(json::Object{
                    {"type", "function_call"},
                    {"id", json::Value("fc_" + suffix)},
                    {"call_id", json::Value(call_id)},
                    {"name", json::Value(client_tool_name(upstream, ctx))},
                    {"arguments", json::Value(std::move(arguments))},
                    {"status", "completed"},
                }));
            }
        }
    }
    if (!has_calls)
        for (json::Value& item : command_items) output.push_back(std::move(item));
    if (output.empty()) output.push_back(message_item(id, ""));

    std::uint64_t input_tokens = 0, output_tokens = 0;
    if (const json::Value* usage = root.find("usage")) {
        input_tokens = usage_count(*usage, "input_tokens", "prompt_tokens");
        output_tokens = usage_count(*usage, "output_tokens", "completion_tokens");
    }
    std::string output_text;
    for (const std::string& t : common::message_content_texts(output)) output_text += t;
    return {sorted(response_object(std::move(id), "completed", model, json::Value(std::move(output)),
                                   std::move(output_text), responses_usage(input_tokens, output_tokens, false), nullptr,
                                   clock)),
            input_tokens, output_tokens};
}

}  // namespace vorn::adapters::responses_chat
