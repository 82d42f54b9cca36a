/*
 * Tells the kind of client from its user agent. classify_user_agent checks and normalizes the
 * value, then tries the rows of steps from the top, and the first hit decides.
 */
#include "adapters/anthropic_chat/request_client.hpp"

#include <array>
#include <string>

#include "core/text/text.hpp"

namespace vorn::adapters::anthropic_chat {

namespace {

struct MatchStep {
    bool compact;  // searched in the lower-cased agent with every "-" removed
    std::array<std::string_view, 6> texts;
    RequestClient kind;
};

// The order matters: "claude" in the last row is also part of the names above it, so moving that
// row up would hide them. "ClaudeDesktop/1" misses the first three rows and is caught by the
// fourth.
constexpr std::array<MatchStep, 5> steps{{
    {false, {"claude-cli", "claude-code"}, RequestClient::ClaudeCode},
    {true, {"claudecli", "claudecode"}, RequestClient::ClaudeCode},
    {false, {"claude-desktop"}, RequestClient::ClaudeDesktop},
    {true, {"claudedesktop"}, RequestClient::ClaudeDesktop},
    {false, {"claude", "anthropic", "cline", "roo-cline", "windsurf", "continue"}, RequestClient::AnthropicClient},
}};

bool visible_ascii(std::string_view s) {
    // The bytes are read as unsigned, so those from 0x80 up exceed 0x7E instead of turning
    // negative.
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

std::string_view request_client_label(std::optional<RequestClient> kind) {
    if (!kind) return "";
    switch (*kind) {
        case RequestClient::ClaudeCode: return "claude-code";
        case RequestClient::ClaudeDesktop: return "claude-desktop";
        case RequestClient::AnthropicClient: return "anthropic-client";
    }
    return "";
}

std::optional<RequestClient> classify_user_agent(std::optional<std::string_view> user_agent) {
    if (!user_agent || !visible_ascii(*user_agent)) return std::nullopt;
    auto trimmed = core::text::trim(*user_agent);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = core::text::ascii_lower(trimmed);
    std::string compact;
    compact.reserve(lower.size());
    for (char c : lower) {
        if (c != '-') compact += c;
    }
    for (const auto& step : steps) {
        const std::string& haystack = step.compact ? compact : lower;
        for (auto text : step.texts) {
            // Rows with fewer than six texts are filled up with empty views, and find reports an
            // empty text as present in any string; without this test the first row would match
            // everything.
            if (!text.empty() && haystack.find(text) != std::string::npos) return step.kind;
        }
    }
    return std::nullopt;
}

}  // namespace vorn::adapters::anthropic_chat
