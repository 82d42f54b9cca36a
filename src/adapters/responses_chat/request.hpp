#pragma once
// A Responses request (the Codex client's) -> a chat-completions request body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/responses_chat/request_context.hpp"
#include "core/result.hpp"

namespace vorn::adapters::responses_chat {

struct ChatRequest {
    std::string body;  // compact JSON, keys in ascending byte order at every level
    ResponsesRequestContext context;
};

inline constexpr std::string_view placeholder_user_text = "ping";
inline constexpr std::string_view synthetic_tool_result_text = "(工具结果缺失，已由 VORN 补齐配对)";

// Converts the client's body (empty counts as {}) for the upstream model. `default_max_tokens`
// is filled in as "max_tokens" when the client gave no output limit. The replayed history is
// repaired on the way (tool names flattened, nameless calls patched, orphan calls paired, tool
// history normalised). Fails only when the body is not JSON.
core::Result<ChatRequest> responses_to_chat(std::string_view body, std::string_view upstream_model,
                                            std::optional<std::uint64_t> default_max_tokens);

}  // namespace vorn::adapters::responses_chat
