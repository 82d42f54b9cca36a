#pragma once
// The chat-completions path: an OpenAI chat-completions request sent, without conversion, to
// each candidate's own chat-completions endpoint in up to 8 passes. The body gets only the
// candidate's model name and, where the rules ask for it, a default `max_tokens`. A request
// with tools has its answers checked for a tool call (ask again, switch, or hand the text
// back). Upstream failures never reach the client as an HTTP error: when nothing succeeds the
// answer is the chat-completions notice.

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/attempt/path_entries.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"

namespace vorn::gateway {

// How this path's passes differ from the other paths'.
extern const PassPolicy chat_pass_policy;

}  // namespace vorn::gateway
