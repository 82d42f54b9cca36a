#pragma once
// Which kind of client sent a request to the messages route, told by its user agent.

#include <concepts>
#include <optional>
#include <string_view>

namespace vorn::adapters::anthropic_chat {

enum class RequestClient {
    ClaudeCode,       // "claude-code": the Claude Code command-line client
    ClaudeDesktop,    // "claude-desktop": the Claude desktop application
    AnthropicClient,  // "anthropic-client": another client of the messages API
};

// The kind's label; "" for none.
std::string_view request_client_label(std::optional<RequestClient> kind);

// The kind of the client whose `user-agent` value this is (none without a header, or when the
// value holds a byte outside tab and space..tilde, is blank, or matches nothing).
std::optional<RequestClient> classify_user_agent(std::optional<std::string_view> user_agent);

// The same from a request's headers (anything whose `get(name)` gives the first value).
template <class Headers>
    requires requires(const Headers& h) {
        { h.get(std::string_view{}) } -> std::convertible_to<std::optional<std::string_view>>;
    }
std::optional<RequestClient> classify_request_client(const Headers& headers) {
    return classify_user_agent(headers.get("user-agent"));
}

}  // namespace vorn::adapters::anthropic_chat
