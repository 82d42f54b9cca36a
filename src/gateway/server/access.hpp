#pragma once
// Inbound access control: which key a request presents, whether it may pass, which client key
// identifies it, and the refusal of keyless requests from web pages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"

namespace vorn::routing {
struct AppConfig;
struct ClientKeysFile;
}  // namespace vorn::routing

namespace vorn::gateway {

inline constexpr std::string_view denied_message = "网关 API Key 无效或未提供";
inline constexpr std::string_view browser_denied_message = "拒绝来自网页的无密钥访问：请携带网关 API Key";

// The key the request presents: `x-api-key`, else a "Bearer " / "bearer " authorization (a
// view into the header's value).
std::optional<std::string_view> inbound_api_key(const core::http::Headers& headers);

// The gateway key in force: the configured key trimmed, else the built-in default.
std::string effective_gateway_key(const routing::AppConfig& settings);

// The trimmed texts of the enabled, non-blank client keys, in store order.
std::vector<std::string> enabled_client_key_texts(const routing::ClientKeysFile& keys);

// Whether the key the request presents is the gateway key in force (compared in constant time).
bool presents_gateway_key(const core::http::Headers& headers, const routing::AppConfig& settings);
bool presents_gateway_key(std::optional<std::string_view> presented, const routing::AppConfig& settings);

// A key is always required.
bool authorize_with_key(const core::http::Headers& headers, const routing::AppConfig& settings,
                        const std::vector<std::string>& client_keys);
// Strictness follows the listen host: a loopback-only gateway lets keyless requests in.
bool authorize_inbound(const core::http::Headers& headers, const routing::AppConfig& settings,
                       const std::vector<std::string>& client_keys);

// The peer of a connection as the access decision sees it.
struct PeerInfo {
    bool present = false;
    bool loopback = false;
    std::string address;  // without the port
};

enum class AccessVerdict { Allow, DenyKey, DenyBrowser };

// The whole decision for one request:
// - a loopback peer is judged by the listen host (authorize_inbound); any other peer, or one
//   without an address, always needs the gateway key or an enabled client key, and never gets
//   in with the built-in default key;
// - a request that presents no key or the built-in key is refused as coming from a web page
//   when its Host is not a loopback name (or, with LAN access on, one of `local_addresses`) or
//   when it carries an Origin that is not a loopback origin.
AccessVerdict decide_access(const core::http::Headers& headers, const PeerInfo& peer,
                            const routing::AppConfig& settings, const std::vector<std::string>& client_keys,
                            const std::vector<std::string>& local_addresses = {});
// The same for the key the request presents, read already (`inbound_api_key(headers)`).
AccessVerdict decide_access(std::optional<std::string_view> presented, const core::http::Headers& headers,
                            const PeerInfo& peer, const routing::AppConfig& settings,
                            const std::vector<std::string>& client_keys,
                            const std::vector<std::string>& local_addresses = {});

// The addresses of this machine's interfaces (for the Host check with LAN access on).
std::vector<std::string> local_interface_addresses();

// The identity of a request that presents an enabled client key.
struct ClientIdentity {
    std::string key;
    std::string label;
    std::string ip;
    std::string request_id;
};

// `at`, when given, receives the index in `client_keys` of the key found.
std::optional<ClientIdentity> identify_client(const core::http::Headers& headers,
                                              const std::vector<std::string>& client_keys, const PeerInfo& peer,
                                              std::size_t* at = nullptr);

}  // namespace vorn::gateway
