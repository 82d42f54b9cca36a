#pragma once
// The key rule for a gateway that other machines can reach: it never runs with an empty or
// the built-in client key. Shared by `serve --lan`, the settings command and the team setup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/records/client_key.hpp"
#include "routing/records/settings.hpp"

namespace vorn::routing::settings {

// A fresh client key: "vorn-" and 32 random lower-case hexadecimal digits.
std::string generate_client_key();

// True when `key` (trimmed) is empty or the built-in default: no key for other machines.
bool is_weak_gateway_key(std::string_view key);

// When the gateway key of `cfg` is weak, a generated key takes its place; the new key is
// returned. The caller decides when the rule applies (an exposed bind, LAN access turned on).
std::optional<std::string> strengthen_gateway_key(AppConfig& cfg);

// A primary client key that still holds the built-in key takes `key` instead. True when a key
// changed.
bool rekey_builtin_primary(std::vector<ClientKey>& keys, std::string_view key);

}  // namespace vorn::routing::settings
