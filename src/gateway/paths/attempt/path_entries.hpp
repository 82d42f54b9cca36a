#pragma once
// The entries of the proxy paths, which the inbound handlers hand a prepared request to. Each
// gives the path's answer, or on its failure the path's in-conversation notice:
// - chat completions (streaming and JSON): on an error the WARN "chat 上游失败，改为会话内提示"
//   and the `UpstreamDown` notice as an event stream or as a JSON answer;
// - Responses: on an error the WARN "codex responses 上游失败，改为会话内提示" and the
//   `UpstreamDown` notice;
// - messages (streaming and JSON): the kind-5 notice.
// A client that goes away ends the entry with an empty answer, which is dropped.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "gateway/accounting/keepalive.hpp"

namespace vorn::gateway {

namespace asio = boost::asio;

struct ProxyAnswer;
struct ProxyRequest;

// The route of the messages format, without its leading "/".
inline constexpr std::string_view messages_path_text = "v1/messages";

// Chat completions as an event stream (`stream`) or as a JSON answer. The request is the
// caller's, held until the awaitable has ended (the entry operation holds it; its body moves
// into the passes).
asio::awaitable<ProxyAnswer> handle_chat_completions(ProxyRequest& request, bool stream);
asio::awaitable<ProxyAnswer> handle_codex_responses(ProxyRequest request);
asio::awaitable<ProxyAnswer> handle_messages_stream(ProxyRequest request);
asio::awaitable<ProxyAnswer> handle_messages_json(ProxyRequest request);

enum class PathEntry { ChatCompletionsStream, ChatCompletionsJson, CodexResponses, MessagesStream, MessagesJson };

// The keep-alive answer's entry operation that hands `request` to the entry `which`. The
// operation runs once: it moves the request on instead of copying it (the request is moved
// into the operation once, and once more into the entry's frame; the chat entry works on the
// operation's own).
EntryOperation path_entry_operation(ProxyRequest&& request, PathEntry which);

}  // namespace vorn::gateway
