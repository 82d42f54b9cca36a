#include "adapters/anthropic_chat/block_text.hpp"

#include "adapters/anthropic_chat/request.hpp"
#include "adapters/common/json_members.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {
bool has_type(const json::Value& block, std::string_view type) {
    const auto* t = block.get_string("type");
    return t != nullptr && *t == type;
}
}  // namespace

std::optional<std::string> joinable_block_text(const json::Value& block) {
    if (has_type(block, "text")) {
        if (const auto* t = block.get_string("text")) return *t;
        return std::nullopt;
    }
    if (has_type(block, "tool_result")) {
        const auto* content = block.find("content");
        if (content == nullptr) return std::nullopt;
        auto text = content_text(*content);
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::optional<std::string> joinable_block_text(json::Value&& block) {
    if (has_type(block, "text")) {
        if (auto* t = common::string_member(block, "text")) return std::move(*t);
        return std::nullopt;
    }
    if (has_type(block, "tool_result")) {
        auto* content = block.find("content");
        if (content == nullptr) return std::nullopt;
        auto text = content_text(std::move(*content));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::optional<std::string> text_block_text(const json::Value& block) {
    if (!has_type(block, "text")) return std::nullopt;
    if (const auto* t = block.get_string("text")) return *t;
    return std::nullopt;
}

std::vector<std::string> collect_item_texts(const json::Array& items) { return common::text_members(items); }

json::Array convert_tool_list(const json::Array& tools) {
    json::Array out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        if (auto converted = convert_anthropic_tool(tool)) out.push_back(std::move(*converted));
    }
    return out;
}

std::string join_lines(std::vector<std::string> parts) {
    if (parts.size() == 1) return std::move(parts.front());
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
