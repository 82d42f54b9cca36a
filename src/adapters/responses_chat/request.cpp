#include "adapters/responses_chat/request.hpp"

#include <array>
#include <set>
#include <utility>

#include "adapters/common/chat_tool_history.hpp"
#include "adapters/common/json_members.hpp"
#include "adapters/responses_chat/input_items.hpp"
#include "adapters/responses_chat/log_text.hpp"
#include "adapters/responses_chat/tools.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

constexpr std::array<std::string_view, 7> copied_keys = {
    "temperature", "max_tokens", "max_completion_tokens", "top_p", "tool_choice", "response_format", "parallel_tool_calls"};

constexpr std::array<std::string_view, 13> stateful_keys = {
    "previous_response_id", "store", "reasoning", "include", "truncation", "service_tier", "metadata",
    "prompt_cache_key", "safety_identifier", "background", "conversation", "text", "prompt"};

json::Value placeholder_message() {
    return json::Value(json::Object{{"role", "user"}, {"content", json::Value(placeholder_user_text)}});
}

// The messages of the request's "input", which is used up: each item is taken out while it is
// converted, so that what it held goes as soon as its message is built.
json::Array messages_from_input(json::Value* input) {
    json::Array messages;
    if (!input) {
        messages.push_back(placeholder_message());
    } else if (std::string* s = common::string_in(*input)) {
        messages.push_back(common::object_of("role", "user", "content", std::move(*s)));
    } else if (json::Array* items = input->if_array()) {
        messages.reserve(items->size());
        for (json::Value& item : *items)
            if (auto m = convert_input_item(std::move(item))) messages.push_back(std::move(*m));
        if (messages.empty()) messages.push_back(placeholder_message());
    } else {
        messages.push_back(common::object_of("role", "user", "content", json::write(*input, json::Style::Sorted)));
    }
    return messages;
}

// Step: history tool calls named by client names take their upstream names.
void rewrite_history_names(json::Array& messages, const ResponsesRequestContext& ctx) {
    if (ctx.upstream_to_client.empty()) return;
    std::uint64_t rewritten = 0, skipped = 0;
    for (json::Value& m : messages) {
        json::Value* calls = m.find("tool_calls");
        if (!calls || !calls->is_array()) continue;
        for (json::Value& call : calls->as_array()) {
            json::Value* fn = call.find("function");
            if (!fn || !fn->is_object()) continue;
            json::Value* name = fn->find("name");
            if (!name || !name->is_string()) continue;
            if (ctx.ambiguous_names.contains(name->as_string())) {
                ++skipped;
                continue;
            }
            std::string upstream = upstream_name_for(name->as_string(), ctx);
            if (upstream != name->as_string()) {
                *name = json::Value(std::move(upstream));
                ++rewritten;
            }
        }
    }
    if (rewritten) core::log::warn(target, "rewrote history tool_calls names to flattened upstream form", {{"rewritten", rewritten}});
    if (skipped) core::log::warn(target, "ambiguous namespace tool names kept as-is in history replay", {{"skipped", skipped}});
}

// Step: tool calls without a usable name are patched (or dropped when not objects). Calls
// that also lack an id get distinct ids, so each can be paired with its own result.
void patch_nameless_calls(json::Array& messages) {
    std::uint64_t dropped = 0, patched = 0, unknown_ids = 0;
    for (json::Value& m : messages) {
        json::Value* calls = m.find("tool_calls");
        if (!calls || !calls->is_array()) continue;
        json::Array rebuilt;
        rebuilt.reserve(calls->as_array().size());
        for (json::Value& call : calls->as_array()) {
            if (first_nonblank_string(call, "/function/name", "name")) {
                rebuilt.push_back(std::move(call));
                continue;
            }
            if (!call.is_object()) {
                ++dropped;
                continue;
            }
            json::Value fn = json::Value::object();
            if (const json::Value* old = call.find("function"); old && old->is_object()) fn = *old;
            fn.set("name", "unknown_tool");
            if (!fn.find("arguments")) fn.set("arguments", "{}");
            call.set("function", std::move(fn));
            if (!call.find("type")) call.set("type", "function");
            if (!call.find("id")) call.set("id", json::Value("call_unknown_" + std::to_string(unknown_ids++)));
            rebuilt.push_back(std::move(call));
            ++patched;
        }
        if (rebuilt.empty())
            m.erase("tool_calls");
        else
            *calls = json::Value(std::move(rebuilt));
    }
    if (dropped || patched)
        core::log::warn(target, "sanitized empty tool_calls.function.name before upstream chat",
                 {{"dropped", dropped}, {"patched", patched}});
}

// Step: every tool call gets a result; a missing one is made up right behind its message.
void pair_orphan_calls(json::Array& messages) {
    std::set<std::string> answered;
    for (const json::Value& m : messages)
        if (const std::string* id = m.get_string("tool_call_id")) answered.insert(*id);
    std::uint64_t added = 0;
    json::Array out;
    out.reserve(messages.size());
    for (json::Value& m : messages) {
        std::vector<std::string> missing;
        if (const json::Value* calls = m.find("tool_calls"); calls && calls->is_array()) {
            for (const json::Value& call : calls->as_array()) {
                const std::string* id = call.get_string("id");
                if (!id || id->empty() || answered.contains(*id)) continue;
                answered.insert(*id);
                missing.push_back(*id);
            }
        }
        out.push_back(std::move(m));
        for (std::string& id : missing) {
            out.push_back(json::Value(json::Object{{"role", "tool"},
                                                   {"tool_call_id", json::Value(std::move(id))},
                                                   {"content", json::Value(synthetic_tool_result_text)}}));
            ++added;
        }
    }
    messages = std::move(out);
    if (added) core::log::warn(target, "paired orphan tool_calls before upstream chat", {{"added", added}});
}

void fill_output_limit(json::Value& body, const json::Value& root, std::optional<std::uint64_t> default_max) {
    if (body.find("max_tokens")) return;
    const json::Value* limit = root.find("max_completion_tokens");
    if (!limit) limit = root.find("max_output_tokens");
    if (limit && !limit->is_null()) {
        body.set("max_tokens", *limit);
        return;
    }
    if (!default_max) return;
    body.set("max_tokens", json::Value(*default_max));
    core::log::warn(target, "Codex 请求未指定 max_output_tokens，网关填充 Chat 默认值以防上游截断",
             {{"default_max", *default_max}});
}

void repair_tool_choice(json::Value& body, const ResponsesRequestContext& ctx) {
    json::Value* choice = body.find("tool_choice");
    if (!choice || choice->is_string()) return;
    if (const json::Value* n = choice->pointer("/function/name"); n && n->is_string()) {
        std::string trimmed(core::text::trim(n->as_string()));
        if (!trimmed.empty()) {
            std::string upstream = upstream_name_for(trimmed, ctx);
            if (upstream != trimmed) choice->pointer("/function")->set("name", json::Value(std::move(upstream)));
            return;
        }
    }
    const std::string* type = choice->get_string("type");
    if (!type || *type != "function") return;
    // The Responses form names the function at the top level; the chat form nests it.
    if (const std::string* n = choice->get_string("name")) {
        std::string trimmed(core::text::trim(*n));
        if (!trimmed.empty()) {
            *choice = json::Value(json::Object{
                {"type", "function"},
                {"function", json::Value(json::Object{{"name", json::Value(upstream_name_for(trimmed, ctx))}})}});
            return;
        }
    }
    core::log::warn(target, "dropping tool_choice with empty function.name");
    *choice = json::Value("auto");
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (s.find(p) != std::string_view::npos) return true;
    return false;
}

void log_summary(const json::Value& body, std::string_view model, const ResponsesRequestContext& ctx, bool stream) {
    std::uint64_t message_count = body.find("messages")->as_array().size();
    std::uint64_t tool_count = 0;
    bool has_apply_patch = false, has_exec_command = false;
    std::vector<std::string> fileish;
    if (const json::Value* tools = body.find("tools")) {
        tool_count = tools->as_array().size();
        for (const json::Value& t : tools->as_array()) {
            const json::Value* n = t.pointer("/function/name");
            if (!n || !n->is_string()) continue;
            const std::string& name = n->as_string();
            if (name == "apply_patch") has_apply_patch = true;
            if (name == "exec" || name == "shell" || name == "exec_command") has_exec_command = true;
            if (contains_any(core::text::ascii_lower(name), {"patch", "write", "edit", "file", "exec", "shell"}))
                fileish.push_back(name);
        }
    }
    core::log::info(target, "responses_to_chat converted request",
             {{"upstream_model", model},
              {"message_count", message_count},
              {"tool_count", tool_count},
              {"custom_tools", static_cast<std::uint64_t>(ctx.custom_tools.size())},
              {"has_apply_patch", has_apply_patch},
              {"has_exec_command", has_exec_command},
              {"fileish_tools", debug_list(fileish)},
              {"stream", stream}});
}

}  // namespace

core::Result<ChatRequest> responses_to_chat(std::string_view body_text, std::string_view upstream_model,
                                            std::optional<std::uint64_t> default_max_tokens) {
    json::Value root = json::Value::object();
    if (!body_text.empty()) {
        auto parsed = json::parse_value(body_text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        root = std::move(*parsed);
    }

    ChatRequest out;
    ResponsesRequestContext& ctx = out.context;
    ToolConversion conv(ctx);
    if (const json::Value* tools = root.find("tools"); tools && tools->is_array()) {
        for (const json::Value& t : tools->as_array()) convert_responses_tool(t, std::nullopt, conv);
        if (!tools->as_array().empty()) ctx.client_declared_tools = true;
    }
    if (const json::Value* input = root.find("input"))
        if (collect_history_tools(*input, conv)) ctx.client_declared_tools = true;

    // The tools above read the input first; the conversion then takes its texts.
    json::Array messages = messages_from_input(root.find("input"));
    if (std::string* instr = common::string_member(root, "instructions"); instr && !instr->empty())
        messages.insert(messages.begin(), system_message(std::move(*instr)));
    rewrite_history_names(messages, ctx);
    patch_nameless_calls(messages);
    pair_orphan_calls(messages);
    common::repair_chat_tool_history(messages);

    const json::Value* stream_value = root.find("stream");
    bool stream = stream_value && stream_value->is_bool() && stream_value->as_bool();
    json::Value body = common::object_of("model", upstream_model, "messages", std::move(messages), "stream", stream);
    if (root.is_object())
        for (std::string_view key : copied_keys)
            if (const json::Value* v = root.find(key)) body.set(key, *v);
    fill_output_limit(body, root, default_max_tokens);

    for (std::string_view key : stateful_keys)
        if (root.find(key)) ctx.dropped_fields.emplace_back(key);
    if (!ctx.dropped_fields.empty())
        core::log::warn(target, "Codex Responses 字段在当前无状态网关下降级，依赖客户端重放完整 input",
                 {{"fields", debug_list(ctx.dropped_fields)}});

    // Nothing more is read from the request.
    root = json::Value();

    repair_tool_choice(body, ctx);
    if (!conv.tools.empty()) {
        body.set("tools", json::Value(std::move(conv.tools)));
    } else {
        body.erase("tool_choice");
        body.erase("parallel_tool_calls");
        body.erase("tools");
    }
    if (stream) body.set("stream_options", json::Value(json::Object{{"include_usage", true}}));

    log_summary(body, upstream_model, ctx, stream);
    out.body = json::write_sorted_sized(body, body_text.size());
    return out;
}

}  // namespace vorn::adapters::responses_chat
