#include "agent/model/reasoning.hpp"

#include <array>
#include <utility>
#include <vector>

#include "core/text/text.hpp"

namespace vorn::agent {

namespace {

using core::text::ascii_lower;
using core::text::trim;

// Phase 1 for one exact-case pair.
std::string drop_tag_blocks(std::string_view text, std::string_view open, std::string_view close) {
    std::string kept;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(open, pos);
        if (at == std::string_view::npos) {
            kept.append(text.substr(pos));
            return kept;
        }
        kept.append(text.substr(pos, at - pos));
        std::size_t end = text.find(close, at + open.size());
        if (end == std::string_view::npos) return std::string(trim(kept));
        pos = end + close.size();
    }
}

// Phase 2: <think> blocks in any case, with the line breaks after each block.
std::string drop_think_any_case(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    std::string kept;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = lowered.find("<think>", pos);
        if (at == std::string::npos) {
            kept.append(text.substr(pos));
            return kept;
        }
        kept.append(text.substr(pos, at - pos));
        std::size_t end = lowered.find("</think>", at + 7);
        if (end == std::string::npos) return std::string(trim(kept));
        pos = end + 8;
        while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    }
}

// Lines at line feeds, a carriage return before the line feed removed; a final line feed
// starts no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

// Phase 3: "thinking:" … "answer:" sections.
std::string drop_thinking_sections(std::string_view text) {
    bool thinking = false;
    std::string out;
    bool first = true;
    for (std::string_view line : lines_of(text)) {
        std::string_view t = trim(line);
        std::string l = ascii_lower(t);
        bool heading_on = l == "thinking:" || l == "reasoning:" || t == "思考：" || t == "推理：" || t == "思考过程：" ||
                          l.starts_with("thinking process");
        bool heading_off = l == "answer:" || l == "final answer:" || l == "response:" || t == "回答：" || t == "答复：";
        if (heading_on) {
            thinking = true;
            continue;
        }
        if (heading_off) {
            thinking = false;
            continue;
        }
        if (thinking) {
            if (!l.starts_with("```")) continue;
            thinking = false;
        }
        if (!first) out += '\n';
        out.append(line);
        first = false;
    }
    return std::string(trim(out));
}

}  // namespace

std::string strip_reasoning(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> pairs{{
        {"<think>", "</think>"},
        {"<thinking>", "</thinking>"},
        {"<reasoning>", "</reasoning>"},
        {"<redacted_reasoning>", "</redacted_reasoning>"},
    }};
    std::string current(text);
    for (const auto& [open, close] : pairs) current = drop_tag_blocks(current, open, close);
    current = drop_think_any_case(current);
    return drop_thinking_sections(current);
}

std::string json_text(const core::json::Value* value) {
    if (!value) return {};
    if (const auto* s = value->if_string()) return *s;
    std::string out;
    if (const auto* a = value->if_array()) {
        for (const auto& part : *a) {
            if (const auto* s = part.if_string()) out += *s;
            else if (const auto* t = part.get_string("text")) out += *t;
        }
    }
    return out;
}

std::optional<std::string> reasoning_delta(const core::json::Value& chunk) {
    for (auto pointer : {"/choices/0/delta/reasoning", "/choices/0/delta/reasoning_content",
                         "/choices/0/message/reasoning", "/choices/0/message/reasoning_content"}) {
        std::string text = json_text(chunk.pointer(pointer));
        if (!text.empty()) return text;
    }
    const auto* type = chunk.get_string("type");
    const auto* delta_type = chunk.pointer("/delta/type");
    if (type && *type == "content_block_delta" && delta_type && delta_type->is_string() &&
        delta_type->as_string().find("thinking") != std::string::npos) {
        const auto* text = chunk.pointer("/delta/text");
        if (text && text->is_string() && !text->as_string().empty()) return text->as_string();
    }
    return std::nullopt;
}

}  // namespace vorn::agent
