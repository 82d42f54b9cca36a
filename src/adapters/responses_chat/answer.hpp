#pragma once
// A whole chat-completions answer -> a Responses response object, and the helpers the
// streamed conversion shares with it.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/responses_chat/request_context.hpp"
#include "core/json/value.hpp"
#include "core/time/clock.hpp"

namespace vorn::adapters::responses_chat {

// The Responses object for an upstream answer body. An empty body, an error body, a body that
// is not JSON and one without choices give a failed response (never a success).
// The same, with the token counts the answer reported (0 when it reported none).
struct WholeResponse {
    std::string body;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};
WholeResponse convert_chat_completion(std::string_view body, std::string_view model, const ResponsesRequestContext& ctx,
                                      const core::time::Clock& clock);
std::string chat_completion_to_response(std::string_view body, std::string_view model,
                                        const ResponsesRequestContext& ctx, const core::time::Clock& clock);

// The failed response ("vorn-resp-error", status "failed", error type "upstream_error").
std::string failed_response_body(std::string_view model, std::string_view message, const core::time::Clock& clock);

// The Responses usage object; "vorn_estimated": true only for estimated counts.
core::json::Value responses_usage(std::uint64_t input, std::uint64_t output, bool estimated);

// The client's name for an upstream tool name.
std::string client_tool_name(std::string_view upstream_name, const ResponsesRequestContext& ctx);
// Calls of this upstream tool go back to the client as custom tool calls.
bool is_custom_tool_name(std::string_view upstream_name, const ResponsesRequestContext& ctx);
// The free text of a custom tool call from its argument text: the "input" member of an
// object, else the trimmed text itself.
std::string custom_tool_input(std::string_view arguments);

}  // namespace vorn::adapters::responses_chat
