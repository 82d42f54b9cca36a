#include "routing/clients/workspace_text.hpp"

#include "core/text/text.hpp"

namespace vorn::routing {

namespace {

using core::json::Value;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

Value text_block(std::string_view text) {
    Value b = Value::object();
    b.set("type", "text");
    b.set("text", text);
    return b;
}

void add_text(Value& message, std::string_view text, bool before) {
    if (!message.is_object()) return;
    Value* content = message.find("content");
    if (content && content->is_string()) {
        const std::string& old = content->as_string();
        if (core::text::trim(old).empty()) {
            *content = Value(text);
        } else if (before) {
            *content = Value(std::string(text) + "\n\n" + old);
        } else {
            *content = Value(old + "\n\n" + std::string(text));
        }
        return;
    }
    if (content && content->is_array()) {
        auto& blocks = content->as_array();
        if (before) blocks.insert(blocks.begin(), text_block(text));
        else blocks.push_back(text_block(text));
        return;
    }
    message.set("content", text);
}

bool only_tool_results(const Value& content) {
    const auto* blocks = content.if_array();
    if (!blocks || blocks->empty()) return false;
    for (const auto& b : *blocks) {
        const auto* type = b.get_string("type");
        if (!type || *type != "tool_result") return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> workspace_inject_text(const WorkspaceRules& rules) {
    std::string out;
    std::string_view rules_text = core::text::trim(rules.rules_text);
    if (rules.enabled && !rules_text.empty()) out = "[VORN 全局规则]\n" + std::string(rules_text);

    if (rules.docs_enabled) {
        std::string lines;
        for (const auto& h : rules.doc_habits) {
            std::string_view path = core::text::trim(h.path);
            if (!h.enabled || path.empty()) continue;
            if (!lines.empty()) lines += '\n';
            lines += "- `" + std::string(path) + "`";
            std::string_view note = core::text::trim(h.note);
            if (!note.empty()) lines += "\n  作用与说明：" + std::string(note);
        }
        if (!lines.empty()) {
            std::string_view tpl = core::text::trim(rules.inject_template);
            std::string templ(tpl.empty() ? builtin_inject_template : tpl);
            std::string docs = templ.find("{docs}") != std::string::npos ? replace_all(templ, "{docs}", lines)
                                                                         : templ + "\n" + lines;
            if (!out.empty()) out += "\n\n";
            out += docs;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void append_message_text(Value& message, std::string_view text) { add_text(message, text, false); }
void prepend_message_text(Value& message, std::string_view text) { add_text(message, text, true); }

bool prepend_to_last_user_message(core::json::Array& messages, std::string_view text) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto* role = it->get_string("role");
        if (!role || *role != "user") continue;
        const Value* content = it->find("content");
        if (content && only_tool_results(*content)) continue;
        prepend_message_text(*it, text);
        return true;
    }
    return false;
}

bool is_tool_call_only(const Value& message) {
    const auto* role = message.get_string("role");
    if (!role || *role != "assistant") return false;
    const Value* calls = message.find("tool_calls");
    if (!calls || !calls->is_array() || calls->as_array().empty()) return false;
    const Value* content = message.find("content");
    if (!content || content->is_null()) return true;
    if (const auto* s = content->if_string()) return core::text::trim(*s).empty();
    if (const auto* a = content->if_array()) return a->empty();
    return false;
}

}  // namespace vorn::routing
