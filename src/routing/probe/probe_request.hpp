#pragma once
// The trial requests sent to providers: the provider probe's chat request in the OpenAI and
// the Anthropic format, the free routes' tool-call request and their ping. Pure values; the
// sending is in provider_probe and free_route_probe.

#include <chrono>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/value_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::routing::probe {

inline constexpr std::string_view probe_prompt = "直接回复我在";
inline constexpr unsigned probe_max_tokens = 64;
inline constexpr std::chrono::milliseconds probe_time_limit{30'000};
inline constexpr std::chrono::milliseconds tool_probe_time_limit{25'000};
inline constexpr std::chrono::milliseconds ping_time_limit{18'000};
inline constexpr std::string_view openai_probe_path = "v1/chat/completions";
inline constexpr std::string_view anthropic_probe_path = "v1/messages";
inline constexpr std::string_view anthropic_version = "2023-06-01";

inline constexpr std::string_view tool_probe_prompt =
    "Call the tool named ping_probe with argument note=\"ok\". Do not answer in plain text.";
inline constexpr std::string_view tool_probe_name = "ping_probe";

// {"max_tokens":64,"messages":[{"content":prompt,"role":"user"}],"model":m,"stream":false}
core::json::Value openai_probe_body(std::string_view model);
// {"max_tokens":64,"messages":[{"content":prompt,"role":"user"}],"model":m}
core::json::Value anthropic_probe_body(std::string_view model);
// The chat request that offers the ping_probe tool and asks the model to call it.
core::json::Value tool_probe_body(std::string_view model);
// {"max_tokens":8,"messages":[{"content":"ping","role":"user"}],"model":m,"stream":false}
core::json::Value ping_body(std::string_view model);

// POSTs of these bodies (written with sorted keys) with a whole-exchange time limit, to the
// base URL joined with the API path (join_upstream_url: no second version segment).
// OpenAI-format requests carry "Authorization: Bearer <key as stored>" only when the key,
// trimmed, is not empty; the Anthropic request always carries `x-api-key` (also empty) and
// `anthropic-version`.
core::http::ClientRequest openai_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit);
core::http::ClientRequest anthropic_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit);
core::http::ClientRequest tool_probe_request(const ProviderConfig& provider, std::chrono::milliseconds limit);
// To chat_completions_url of the base URL; the placeholder key when the route needs one.
core::http::ClientRequest ping_request(std::string_view base_url, std::string_view model,
                                       std::chrono::milliseconds limit);

}  // namespace vorn::routing::probe
