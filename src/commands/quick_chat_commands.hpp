#pragma once
// The quick chat: one message with the panel's earlier turns sent straight to a provider, and
// the panel's stored conversation.

#include "core/http/client.hpp"
#include "routing/records/provider.hpp"
#include "core/json/value.hpp"

namespace vorn::commands {

class CommandRegistry;

// The request of one exchange: the Anthropic form only for protocol anthropic on Anthropic's
// own API host, else the chat-completions form; `messages` as built from the history.
core::http::ClientRequest quick_chat_request(const routing::ProviderConfig& provider, core::json::Array messages);

// quick_gateway_chat, get_quick_chat_history, save_quick_chat_history, clear_quick_chat_history.
void register_quick_chat_commands(CommandRegistry& registry);

}  // namespace vorn::commands
