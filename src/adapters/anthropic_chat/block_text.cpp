/*
 * Gets plain text out of message content, which may be a string or an array of blocks, including
 * tool results with content of their own. One set of templates serves both reading and consuming:
 * a const value has its texts copied, an rvalue has them moved out. The public overloads choose
 * between the two, and the templates pass that choice down through nested blocks. Texts found in
 * an array are joined with newlines.
 */
#include "adapters/anthropic_chat/block_text.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "adapters/common/json_members.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {
bool has_type(const json::Value& block, std::string_view type) {
    const auto* t = block.get_string("type");
    return t != nullptr && *t == type;
}
}  // namespace

namespace {

// The texts of a block or of a content: copied from a value given to read (const json::Value&),
// taken out of one given to keep (json::Value&&).
template <class V>
constexpr bool takes_texts = !std::is_const_v<std::remove_reference_t<V>>;

const std::string* string_of(const json::Value& v) { return v.if_string(); }
// Overloads on constness, so the consuming path gets a string it may move from.
std::string* string_of(json::Value& v) { return common::string_in(v); }

template <class V, class S>
std::string text_from(S& s) {
    // V has to be named by the caller: s is an lvalue on both paths, so its own type does not tell
    // whether the value was given up.
    if constexpr (takes_texts<V>) return std::move(s);
    else return s;
}

// Declared ahead because the two templates call each other: a tool_result's content can again be
// an array of blocks.
template <class V>
std::string content_text_of(V&& content);

template <class V>
std::optional<std::string> joinable_text_of(V&& block) {
    if (has_type(block, "text")) {
        auto* member = block.find("text");
        auto* t = member ? string_of(*member) : nullptr;
        // A text block with an empty string still counts as a part, while an empty tool_result
        // does not: "a", "" and "b" join to "a\n\nb".
        if (t == nullptr) return std::nullopt;
        return text_from<V>(*t);
    }
    if (has_type(block, "tool_result")) {
        auto* content = block.find("content");
        if (content == nullptr) return std::nullopt;
        // The cast passes on how the block was given: const stays a const reference, an rvalue
        // lets the nested texts be moved out.
        auto text = content_text_of(static_cast<V&&>(*content));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

template <class V>
std::string content_text_of(V&& content) {
    if (auto* s = string_of(content)) return text_from<V>(*s);
    if (auto* a = content.if_array()) {
        std::vector<std::string> parts;
        for (auto& block : *a)
            if (auto t = joinable_text_of(static_cast<V&&>(block))) parts.push_back(std::move(*t));
        return join_lines(std::move(parts));
    }
    return {};
}

}  // namespace

std::optional<std::string> joinable_block_text(const json::Value& block) { return joinable_text_of(block); }
std::optional<std::string> joinable_block_text(json::Value&& block) { return joinable_text_of(std::move(block)); }

std::string content_text(const json::Value& content) { return content_text_of(content); }
std::string content_text(json::Value&& content) { return content_text_of(std::move(content)); }

// Unlike joinable_block_text, this takes no text from a tool_result.
std::optional<std::string> text_block_text(const json::Value& block) {
    if (!has_type(block, "text")) return std::nullopt;
    if (const auto* t = block.get_string("text")) return *t;
    return std::nullopt;
}

std::vector<std::string> collect_item_texts(const json::Array& items) { return common::text_members(items); }

std::string join_lines(std::vector<std::string> parts) {
    // A single part is handed back without copying its text.
    if (parts.size() == 1) return std::move(parts.front());
    // Counts one newline between neighbours so that one allocation is enough: "ab" and "c" need 1
    // + 3 = 4 bytes. The test for no parts keeps 0 - 1 from wrapping around.
    std::size_t size = parts.empty() ? 0 : parts.size() - 1;
    for (const auto& part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += '\n';
        out += parts[i];
    }
    return out;
}

}  // namespace vorn::adapters::anthropic_chat
