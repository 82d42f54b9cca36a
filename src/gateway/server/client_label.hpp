#pragma once
// The one client label of the gateway: how a request's client is named in traffic, usage
// accounting and logs.

#include <optional>
#include <string>
#include <string_view>


namespace vorn::gateway {

// The label of a request that does not name itself.
inline constexpr std::string_view local_client_label = "本地客户端";

// True when every byte is a tab or lies in 0x20..0x7E.
bool visible_ascii(std::string_view s);

// The display name of a user-agent text: its first word, at most 48 characters (longer words
// are cut and get "…"), or "本地客户端" when blank.
std::string client_label(std::string_view user_agent);

// The request's client label: the `x-vorn-client` value (when visible ASCII, trimmed, at most
// 48 characters) if that gives a non-empty text, else the label of the user-agent text.
std::string request_client_label(std::optional<std::string_view> named, std::string_view user_agent);

// A request id: wall-clock milliseconds, "-", the process-wide sequence number.
std::string new_request_id();

}  // namespace vorn::gateway
