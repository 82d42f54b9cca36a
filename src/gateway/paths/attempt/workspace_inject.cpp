/*
 * Puts workspace rules, and a reminder where there is one, into a JSON request body at the place
 * its API shape keeps instructions. The apply_workspace_rules overloads first check the headers
 * for a skip, then take the injection from the settings, from a memo per thread or from the
 * caller. inject_workspace_rules parses the body, adds the rules to the system message, the system
 * field or the instructions, and then lets the nudge helpers put the reminder into the last
 * message that holds the user's own words. The edited tree is written back with sorted keys.
 */
#include "gateway/paths/attempt/workspace_inject.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/thread_memo.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "routing/clients/workspace_text.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr std::string_view workspace_log_target = "vorn_lib::workspace_rules";

json::Value text_block(std::string_view t) {
    return json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(t)}});
}

bool is_block_of_type(const json::Value& v, std::string_view type) {
    const std::string* t = v.get_string("type");
    return t && *t == type;
}

// A non-empty array made only of `tool_result` blocks.
bool only_tool_results(const json::Value* content) {
    const json::Array* a = content ? content->if_array() : nullptr;
    // Missing, string and empty content all count as not being tool results, so such a message can
    // still take the reminder.
    if (!a || a->empty()) return false;
    for (const auto& part : *a)
        if (!is_block_of_type(part, "tool_result")) return false;
    return true;
}

// Old text and new text joined by a blank line, in the given order; the new text alone when the
// old one is blank.
std::string joined(std::string_view first, std::string_view second, bool old_is_first) {
    // The flag only tells which text is the old one; the output order is always first, then
    // second. "Be brief." and "Use tabs." become two paragraphs, while a blank old text leaves
    // just the new one, without leading or trailing blank lines.
    const std::string_view old_text = old_is_first ? first : second;
    if (text::trim(old_text).empty()) return std::string(old_is_first ? second : first);
    std::string out(first);
    out += "\n\n";
    out += second;
    return out;
}

std::string_view role_or_type(const json::Value& item) {
    // The role wins over the type, so an item of type message with the role assistant reads as
    // assistant. The view points into the item and must not be used after the item changes.
    if (const std::string* role = item.get_string("role")) return *role;
    if (const std::string* type = item.get_string("type")) return *type;
    return {};
}

bool nudge_responses_input(json::Value& root, std::string_view reminder) {
    json::Value* input = root.find("input");
    if (!input) return false;
    // A plain string input is the user's message as a whole, so the reminder goes in front of it.
    if (input->is_string()) {
        input->as_string() = joined(reminder, input->as_string(), false);
        return true;
    }
    json::Array* items = input->if_array();
    if (!items) return false;
    // One tool item anywhere in the list, even an old one, stops the reminder; the rules in the
    // instructions are not affected.
    for (const auto& item : *items)
        if (is_tool_item(item)) return false;
    for (auto it = items->rbegin(); it != items->rend(); ++it) {
        const std::string_view who = role_or_type(*it);
        // "message" can only come from an item without a role, as role_or_type prefers the role.
        // An assistant message is therefore passed over even though its type is message.
        if ((who == "user" || who == "message") && !only_tool_results(it->find("content"))) {
            prepend_reminder_to_message(*it, reminder);
            return true;
        }
    }
    // With no message to extend, which includes an empty list, the reminder becomes a user message
    // of its own at the end.
    items->push_back(json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value(reminder)}}));
    return true;
}

}  // namespace

std::string_view request_shape_name(RequestShape shape) {
    switch (shape) {
        case RequestShape::OpenAiChat: return "OpenAiChat";
        case RequestShape::AnthropicMessages: return "AnthropicMessages";
        case RequestShape::OpenAiResponses: return "OpenAiResponses";
    }
    return "OpenAiChat";
}

RequestShape request_shape(ClientFormat format) {
    switch (format) {
        case ClientFormat::Responses: return RequestShape::OpenAiResponses;
        case ClientFormat::ChatCompletions: return RequestShape::OpenAiChat;
        case ClientFormat::Messages: return RequestShape::AnthropicMessages;
    }
    return RequestShape::OpenAiChat;
}

bool is_tool_item(const json::Value& item) {
    static constexpr std::string_view tool_types[] = {
        "mcp_call",          "reasoning",           "function_call",        "item_reference",
        "mcp_call_output",   "custom_tool_call",    "local_shell_call",     "tool_search_call",
        "tool_search_output", "function_call_output", "custom_tool_call_output", "local_shell_call_output"};
    if (const std::string* type = item.get_string("type"))
        for (auto t : tool_types)
            if (*type == t) return true;
    // A tool item of an unlisted type is recognised by its form: a call_id together with output or
    // arguments is enough, whereas a call_id alone is not.
    return item.find("call_id") && (item.find("output") || item.find("arguments"));
}

void prepend_reminder_to_message(json::Value& message, std::string_view t) {
    if (!message.is_object()) return;
    json::Value* content = message.find("content");
    if (content && content->is_string()) {
        content->as_string() = joined(t, content->as_string(), false);
    } else if (content && content->is_array()) {
        json::Array& parts = content->as_array();
        // The Messages API expects tool_result blocks at the front of a user message, so the
        // reminder goes behind them. For two tool_result blocks followed by a text block it is
        // inserted at index 2, before the text.
        auto at = parts.begin();
        while (at != parts.end() && is_block_of_type(*at, "tool_result")) ++at;
        parts.insert(at, text_block(t));
    } else {
        // Content that is missing or neither a string nor an array, such as null, is replaced by
        // the reminder.
        message.set("content", t);
    }
}

// The search runs from the end and passes over user messages that carry only tool results. When
// none is left it returns false and adds no message, unlike nudge_responses_input.
bool nudge_last_user_message(json::Array& messages, std::string_view t) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const std::string* role = it->get_string("role");
        if (role && *role == "user" && !only_tool_results(it->find("content"))) {
            prepend_reminder_to_message(*it, t);
            return true;
        }
    }
    return false;
}

std::string inject_workspace_rules(std::string body, const WorkspaceInjection& injection, RequestShape shape) {
    // Without rules text the reminder is not added either, and the body keeps its exact bytes.
    if (!injection.rules_text || body.empty()) return body;
    auto parsed = json::parse(body);
    if (!parsed) return body;
    // The tree holds the request from here on; its text is let go before the new one is written.
    const std::size_t source_size = body.size();
    std::string().swap(body);
    const std::string& rules = *injection.rules_text;
    bool nudged = false;

    if (json::Value* root = parsed->is_object() ? &*parsed : nullptr) {
        // The list is looked up when this is called, after the rules are in place, so no pointer
        // found before a change to the root is used.
        auto nudge_messages = [&]() {
            json::Value* messages = root->find("messages");
            if (injection.reminder && messages && messages->is_array())
                nudged = nudge_last_user_message(messages->as_array(), *injection.reminder);
        };
        switch (shape) {
            case RequestShape::OpenAiChat: {
                json::Value* messages = root->find("messages");
                if (!messages || !messages->is_array()) break;
                json::Array& list = messages->as_array();
                const std::string* role = list.empty() ? nullptr : list.front().get_string("role");
                // Only a system message in first place is extended. For a list of user then
                // system, a new system message is put in front and the later one stays as it is.
                if (role && *role == "system") {
                    routing::append_message_text(list.front(), rules);
                } else {
                    list.insert(list.begin(), json::Value(json::Object{{"role", json::Value("system")},
                                                                       {"content", json::Value(rules)}}));
                }
                nudge_messages();
                break;
            }
            case RequestShape::AnthropicMessages: {
                // A string keeps its text first, with the rules as a further paragraph. An array
                // gets them as a last text block, which leaves the existing blocks and their order
                // untouched. Anything else is replaced by the rules.
                json::Value* system = root->find("system");
                if (system && system->is_string()) system->as_string() = joined(system->as_string(), rules, true);
                else if (system && system->is_array()) system->as_array().push_back(text_block(rules));
                else root->set("system", rules);
                nudge_messages();
                break;
            }
            case RequestShape::OpenAiResponses: {
                json::Value* instructions = root->find("instructions");
                // Instructions that are missing, empty or not a string are set to the rules;
                // others keep their text in front.
                if (instructions && instructions->is_string() && !instructions->as_string().empty())
                    instructions->as_string() = joined(instructions->as_string(), rules, true);
                else
                    root->set("instructions", rules);
                if (injection.reminder) nudged = nudge_responses_input(*root, *injection.reminder);
                break;
            }
        }
    }

    core::log::info(workspace_log_target, "workspace rules injected into upstream request",
               {{"shape", request_shape_name(shape)}, {"inject_chars", rules.size()}, {"nudged", nudged}});
    // The text was released after parsing, so the result has to come from the tree even where no
    // member was changed. The size passed is not the exact length: it leaves out the reminder and
    // the JSON around the added text.
    return json::write_sorted_sized(*parsed, source_size + rules.size());
}

WorkspaceInjection workspace_injection(const routing::WorkspaceRules& rules) {
    return WorkspaceInjection{routing::workspace_inject_text(rules),
                              document_reminder<routing::DocHabit>(rules.docs_enabled, rules.doc_habits)};
}

namespace {

// The request asks for no workspace rules (or is the gateway's own).
bool skips_rules(const core::http::Headers& headers) {
    return header_flag_set(headers, "x-vorn-skip-workspace-rules") || header_flag_set(headers, "x-vorn-client");
}

// The rules put in once the headers have been looked at (they asked for no skip).
AppliedRules injected(std::string body, const WorkspaceInjection& injection, RequestShape shape) {
    // This follows from the presence of rules text alone, not from what inject_workspace_rules
    // finds in the body.
    const bool applied = injection.rules_text.has_value();
    return AppliedRules{inject_workspace_rules(std::move(body), injection, shape), applied};
}

}  // namespace

AppliedRules apply_workspace_rules(std::string body, const routing::AppConfig& settings, RequestShape shape,
                                   const core::http::Headers& headers) {
    // The headers are checked before the injection is built, so a skipped request costs no text
    // building and keeps its bytes.
    if (skips_rules(headers)) return AppliedRules{std::move(body), false};
    const WorkspaceInjection injection = workspace_injection(settings.workspace_rules);
    return injected(std::move(body), injection, shape);
}

AppliedRules apply_workspace_rules(std::string body, const SettingsPtr& settings, RequestShape shape,
                                   const core::http::Headers& headers) {
    if (skips_rules(headers)) return AppliedRules{std::move(body), false};
    // The injection of the snapshot this thread saw last. The weak pointer keeps the snapshot's
    // control block, so a later snapshot can never be taken for it.
    struct Made {
        std::weak_ptr<const routing::AppConfig> of;
        std::shared_ptr<const WorkspaceInjection> injection;
    };
    // Two pointers share a control block when neither orders before the other, and this holds even
    // after the remembered snapshot has expired. The injection is tested first so that a slot not
    // yet filled never matches.
    const Made& made = core::ThreadMemo<Made>::find_or_make(
        [&](const Made& m) { return m.injection && !m.of.owner_before(settings) && !settings.owner_before(m.of); },
        [&](Made& m) {
            // The injection is built before either member is assigned, so an exception while
            // building leaves the old pair intact and still matching.
            m.injection = std::make_shared<const WorkspaceInjection>(workspace_injection(settings->workspace_rules));
            m.of = settings;
        });
    // The headers were looked at above: the injection is applied without a second look.
    const std::shared_ptr<const WorkspaceInjection> injection = made.injection;
    // The local shared_ptr keeps the injection alive through this call, whatever happens to the
    // memo's slot meanwhile.
    return injected(std::move(body), *injection, shape);
}

// The injection is used as passed in, so a caller can build it once with workspace_injection and
// use it for several bodies; the skip headers still apply to each.
AppliedRules apply_workspace_rules(std::string body, const WorkspaceInjection& injection, RequestShape shape,
                                   const core::http::Headers& headers) {
    if (skips_rules(headers)) return AppliedRules{std::move(body), false};
    return injected(std::move(body), injection, shape);
}

}  // namespace vorn::gateway
