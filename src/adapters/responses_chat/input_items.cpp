#include "adapters/responses_chat/input_items.hpp"

#include "adapters/common/chat_tool_history.hpp"
#include "adapters/common/json_members.hpp"
#include "adapters/responses_chat/tools.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;
using common::object_of;
using common::string_in;
using common::string_member;

// An item is taken by value: its contents, texts, arguments and outputs move into the chat
// message, and what is left of it goes when its conversion returns.

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

std::string sorted(const json::Value& v) { return json::write(v, json::Style::Sorted); }

json::Value text_message(json::Value role, json::Value content) {
    return object_of("role", std::move(role), "content", std::move(content));
}

json::Value tool_call_message(std::string id, std::string name, std::string arguments) {
    json::Array calls;
    calls.push_back(object_of("id", std::move(id), "type", "function", "function",
                              object_of("name", std::move(name), "arguments", std::move(arguments))));
    return object_of("role", "assistant", "content", nullptr, "tool_calls", std::move(calls));
}

json::Value tool_result_message(std::string call_id, std::string content) {
    return object_of("role", "tool", "tool_call_id", std::move(call_id), "content", std::move(content));
}

std::string call_id_of(const json::Value& item) {
    if (const std::string* id = item.get_string("call_id")) return *id;
    return "call";
}

json::Value content_or_empty(json::Value& item) {
    json::Value* c = item.find("content");
    return c ? message_content(std::move(*c)) : json::Value("");
}

// The item's "tool_calls" moved onto the message when it is an array.
void take_tool_calls(json::Value& item, json::Value& msg) {
    if (json::Value* calls = item.find("tool_calls"); calls && calls->is_array()) msg.set("tool_calls", std::move(*calls));
}

json::Value convert_message(json::Value& item) {
    json::Value role = "user";
    if (const std::string* r = item.get_string("role")) role = *r == "developer" ? json::Value("system") : json::Value(*r);
    json::Value msg = text_message(std::move(role), content_or_empty(item));
    take_tool_calls(item, msg);
    return msg;
}

json::Value convert_function_call(json::Value& item) {
    std::string name = first_nonblank_string(item, "name", "/function/name").value_or("function");
    std::optional<std::string> top;
    if (json::Value* a = item.find("arguments")) top = arguments_text(std::move(*a));
    std::string raw = call_arguments_text(std::move(top), item).value_or("{}");
    return tool_call_message(call_id_of(item), std::move(name), common::canonicalize_tool_arguments(raw));
}

json::Value convert_custom_call(json::Value& item) {
    std::string name = first_nonblank_string(item, "name", "/function/name").value_or("custom");
    std::string* input = string_member(item, "input");
    std::string args = json::write(object_of("input", input ? std::move(*input) : std::string()));
    return tool_call_message(call_id_of(item), std::move(name), std::move(args));
}

json::Value convert_tool_result(json::Value& item) {
    json::Value* out = item.find("output");
    return tool_result_message(call_id_of(item), out ? tool_output_text(std::move(*out)) : std::string());
}

json::Value convert_generic(json::Value& item, std::string_view type) {
    const std::string* call_id = item.get_string("call_id");
    if (call_id) {
        json::Value* out = item.find("output");
        if (!out) out = item.find("result");
        if (out) return tool_result_message(*call_id, tool_output_text(std::move(*out)));
    }
    if (auto name = first_nonblank_string(item, "name", "/function/name")) {
        std::string raw = "{}";
        if (json::Value* a = item.find("arguments"))
            raw = arguments_text(std::move(*a));
        else if (json::Value* in = item.find("input"))
            raw = arguments_text(std::move(*in));
        return tool_call_message(call_id ? *call_id : std::string("call"), std::move(*name),
                                 common::canonicalize_tool_arguments(raw));
    }
    std::optional<std::string> text = item_text(item);
    return text_message("user", json::Value(text ? std::move(*text) : unrecognized_item_text(item, type)));
}

}  // namespace

json::Value system_message(std::string text) { return text_message("system", json::Value(std::move(text))); }

std::optional<std::string> content_part_text(const json::Value& part) {
    if (const std::string* t = part.get_string("text")) return *t;
    if (const std::string* s = part.if_string()) return *s;
    return std::nullopt;
}

json::Value message_content(json::Value content) {
    json::Array* parts = content.if_array();
    if (!parts) return content;
    std::string joined;
    bool first = true;
    for (json::Value& p : *parts) {
        // A part's text as content_part_text reads it, taken.
        std::string* t = string_member(p, "text");
        if (!t) t = string_in(p);
        if (!t) continue;
        if (first) {
            joined = std::move(*t);
        } else {
            joined += '\n';
            joined += *t;
        }
        first = false;
    }
    return json::Value(std::move(joined));
}

std::optional<std::string> value_text(const json::Value& v) {
    if (const std::string* s = v.if_string()) {
        if (s->empty()) return std::nullopt;
        return *s;
    }
    if (const json::Array* a = v.if_array()) {
        std::string joined;
        for (const json::Value& e : *a)
            if (const std::string* t = e.get_string("text")) joined += *t;
        if (joined.empty()) return std::nullopt;
        return joined;
    }
    return std::nullopt;
}

std::optional<std::string> item_text(const json::Value& item) {
    for (std::string_view key : {"text", "content", "output", "result"}) {
        const json::Value* v = item.find(key);
        if (!v) continue;
        if (auto t = value_text(*v)) return t;
    }
    return std::nullopt;
}

std::string arguments_text(json::Value v) {
    if (v.is_null()) return "{}";
    if (std::string* s = string_in(v)) return std::move(*s);
    return sorted(v);
}

std::optional<std::string> call_arguments_text(std::optional<std::string> top, const json::Value& item) {
    if (top) return top;
    if (const json::Value* nested = item.pointer("/function/arguments")) return arguments_text(*nested);
    return std::nullopt;
}

std::string tool_output_text(json::Value v) {
    if (std::string* s = string_in(v)) return std::move(*s);
    return sorted(v);
}

std::string unrecognized_item_text(const json::Value& item, std::string_view type) {
    core::log::warn(target, "未识别的 Responses input item 无文本字段，按原结构降级", {{"item_type", type}});
    return sorted(item);
}

std::optional<json::Value> convert_input_item(json::Value item) {
    if (const std::string* type = item.get_string("type")) {
        const std::string& t = *type;
        if (t == "message" || t == "input_message") return convert_message(item);
        if (t == "developer_message" || t == "instructions") {
            if (auto text = item_text(item)) return system_message(std::move(*text));
            return std::nullopt;
        }
        if (t == "function_call") return convert_function_call(item);
        if (t == "custom_tool_call") return convert_custom_call(item);
        if (t == "function_call_output" || t == "custom_tool_call_output") return convert_tool_result(item);
        if (t == "reasoning" || t == "item_reference" || t == "additional_tools" || t == "tool_search_output")
            return std::nullopt;
        return convert_generic(item, t);
    }
    switch (item.kind()) {
        case json::Kind::String: return text_message("user", std::move(item));
        case json::Kind::Object: {
            json::Value role = "user";
            if (const std::string* r = item.get_string("role")) role = *r;
            json::Value msg = text_message(std::move(role), content_or_empty(item));
            take_tool_calls(item, msg);
            if (const std::string* id = item.get_string("tool_call_id")) msg.set("tool_call_id", json::Value(*id));
            return msg;
        }
        default: return text_message("user", json::Value(sorted(item)));
    }
}

}  // namespace vorn::adapters::responses_chat
