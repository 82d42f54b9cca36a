#include "gateway/paths/attempt/path_entries.hpp"

#include "gateway/accounting/body.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"

namespace vorn::gateway {

EntryOperation path_entry_operation(ProxyRequest&& request, PathEntry which) {
    return [request = std::move(request), which]() mutable -> asio::awaitable<ProxyAnswer> {
        switch (which) {
            case PathEntry::ChatCompletionsStream: return handle_chat_completions(request, true);
            case PathEntry::ChatCompletionsJson: return handle_chat_completions(request, false);
            case PathEntry::CodexResponses: return handle_codex_responses(std::move(request));
            case PathEntry::MessagesStream: return handle_messages_stream(std::move(request));
            case PathEntry::MessagesJson: break;
        }
        return handle_messages_json(std::move(request));
    };
}

}  // namespace vorn::gateway
