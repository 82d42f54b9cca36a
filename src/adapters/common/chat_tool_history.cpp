/*
 * Rewrites a chat message list in place, in three passes whose order matters. The first turns
 * arguments into object text, wrapping what does not parse, so that such calls survive; the second
 * folds runs of tool-call-only messages; the third turns calls that are still unreadable into
 * text. Demotion comes last because the text it adds would stop a message from counting as
 * tool-call-only and so split a run. Each pass counts its changes and logs a warning only when
 * there were some.
 */
#include "adapters/common/chat_tool_history.hpp"

#include "routing/clients/workspace_text.hpp"

#include <cstdint>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::common {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::chat_tool_history";

std::string sorted(const json::Value& v) { return json::write(v, json::Style::Sorted); }

// The argument text of a call: a string as it is, null or missing as "", anything else as
// its compact JSON text.
std::string arguments_text_of(const json::Value* v) {
    if (!v || v->is_null()) return {};
    if (const std::string* s = v->if_string()) return *s;
    return sorted(*v);
}

bool parses_to_object(std::string_view text) {
    auto parsed = json::parse(core::text::trim(text));
    return parsed && parsed->is_object();
}

}  // namespace

std::string canonicalize_tool_arguments(std::string_view text) {
    std::string_view trimmed = core::text::trim(text);
    if (trimmed.empty()) return "{}";
    auto parsed = json::parse(trimmed);
    if (!parsed) return sorted(json::Value(json::Object{{"input", json::Value(trimmed)}}));
    if (parsed->is_object()) return sorted(*parsed);
    return sorted(json::Value(json::Object{{"input", std::move(*parsed)}}));
}

bool is_pure_tool_call_message(const json::Value& m) { return routing::is_tool_call_only(m); }

std::size_t repair_chat_tool_history(json::Array& messages) {
    // Pass 1: every call's arguments become the text of a JSON object.
    std::uint64_t fixed = 0;
    for (json::Value& m : messages) {
        json::Value* calls = m.find("tool_calls");
        if (!calls || !calls->is_array()) continue;
        for (json::Value& call : calls->as_array()) {
            json::Value* fn = call.find("function");
            // A call without a function object is left as it is here; in an assistant message the
            // third pass demotes it.
            if (!fn || !fn->is_object()) continue;
            json::Value* args = fn->find("arguments");
            if (!args) {
                fn->set("arguments", "{}");
                ++fixed;
                continue;
            }
            std::string before = arguments_text_of(args);
            std::string canonical = canonicalize_tool_arguments(before);
            // The type check catches arguments sent as a real object: {} has the text "{}" before
            // and after, yet must still become a string.
            if (canonical != before || !args->is_string()) {
                *args = json::Value(std::move(canonical));
                ++fixed;
            }
        }
    }
    if (fixed > 0) core::log::warn(target, "canonicalized tool_calls.function.arguments before upstream chat", {{"fixed", fixed}});

    // Pass 2: a run of pure tool-call messages becomes one message.
    if (messages.size() > 1) {
        std::uint64_t merged = 0;
        json::Array kept;
        kept.reserve(messages.size());
        bool last_pure = false;
        for (json::Value& m : messages) {
            bool pure = is_pure_tool_call_message(m);
            // last_pure stays true after a merge, so a run of three messages ends up in the first
            // of them.
            if (pure && last_pure) {
                // Both lookups are dereferenced unchecked and rely on a pure message having a
                // "tool_calls" array. Calls are appended in message order; nothing else of the
                // merged message is carried over.
                json::Array& into = kept.back().find("tool_calls")->as_array();
                for (json::Value& call : m.find("tool_calls")->as_array()) into.push_back(std::move(call));
                ++merged;
                continue;
            }
            kept.push_back(std::move(m));
            last_pure = pure;
        }
        // Needed even when nothing was merged, since the kept messages were moved out of the old
        // list.
        messages = std::move(kept);
        if (merged > 0) core::log::warn(target, "merged consecutive assistant tool_calls messages", {{"merged", merged}});
    }

    // Pass 3: calls whose arguments still are not an object become assistant text.
    std::uint64_t demoted = 0;
    for (json::Value& m : messages) {
        if (!m.is_object()) continue;
        const std::string* role = m.get_string("role");
        if (!role || *role != "assistant") continue;
        json::Value* calls = m.find("tool_calls");
        if (!calls || !calls->is_array()) continue;
        // The calls are moved out, so "tool_calls" has to be set again or erased below even if
        // none is demoted.
        json::Array taken = std::move(calls->as_array());
        json::Array keep;
        std::string notes;
        for (json::Value& call : taken) {
            std::string args = arguments_text_of(call.pointer("/function/arguments"));
            // After the first pass this fails for a call with no function object: its argument
            // text is empty, and the note reads "[invalid tool_call dropped: tool arguments=]".
            if (parses_to_object(args)) {
                keep.push_back(std::move(call));
                continue;
            }
            const json::Value* name = call.pointer("/function/name");
            std::string_view name_text = name && name->is_string() ? std::string_view(name->as_string()) : "tool";
            if (!notes.empty()) notes += '\n';
            notes += "[invalid tool_call dropped: ";
            notes += name_text;
            notes += " arguments=";
            notes += args;
            notes += ']';
            ++demoted;
        }
        // An assistant message whose call list was empty from the start loses the member too,
        // without counting as a demotion.
        if (!keep.empty())
            *calls = json::Value(std::move(keep));
        else
            m.erase("tool_calls");
        if (!notes.empty()) {
            json::Value* content = m.find("content");
            if (content && content->is_string() && !content->as_string().empty()) {
                content->as_string() += '\n';
                content->as_string() += notes;
            } else {
                m.set("content", json::Value(std::move(notes)));
            }
        }
    }
    if (demoted > 0) core::log::warn(target, "demoted still-invalid tool_calls to assistant text", {{"demoted", demoted}});
    // Only demotions are returned; rewritten arguments and merges show in the log alone.
    return static_cast<std::size_t>(demoted);
}

}  // namespace vorn::adapters::common
