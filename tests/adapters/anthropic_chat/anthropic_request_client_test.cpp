#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "adapters/anthropic_chat/request_client.hpp"

namespace ac = vorn::adapters::anthropic_chat;

namespace {

TEST(AnthropicRequestClient, ClassifiesUserAgents) {
    struct Case {
        std::optional<std::string> agent;
        std::string label;
    };
    const Case cases[] = {
        {"claude-cli/1.0.3 (external, cli)", "claude-code"},
        {"ClaudeCode/2", "claude-code"},
        {"Claude-Code-Desktop", "claude-code"},
        {"Claude-Desktop/0.9", "claude-desktop"},
        {"my-claude-desktop-bridge", "claude-desktop"},
        {"claude desktop", "anthropic-client"},
        {"roo-cline/3.1", "anthropic-client"},
        {"Anthropic/Python 0.40", "anthropic-client"},
        {"continue-dev/1.0", "anthropic-client"},
        {"Cline", "anthropic-client"},
        {"Windsurf\t1", "anthropic-client"},
        {"curl/8.4", ""},
        {"   ", ""},
        {"", ""},
        {std::nullopt, ""},
        {"claude-code caf\xC3\xA9", ""},
        {"claude-code\r\n", ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> agent;
        if (c.agent) agent = *c.agent;
        EXPECT_EQ(ac::request_client_label(ac::classify_user_agent(agent)), c.label) << c.agent.value_or("<none>");
    }
}

struct FakeHeaders {
    std::map<std::string, std::string> values;
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return std::string_view(it->second);
    }
};

TEST(AnthropicRequestClient, ReadsTheUserAgentHeader) {
    EXPECT_EQ(ac::classify_request_client(FakeHeaders{{{"user-agent", "claude-cli/2"}}}), ac::RequestClient::ClaudeCode);
    EXPECT_EQ(ac::classify_request_client(FakeHeaders{}), std::nullopt);
}

}  // namespace
