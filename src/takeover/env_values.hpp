#pragma once
// The user environment as the takeover sees it: the values it reads and shows, the rules that
// tell a value the takeover wrote from a user's own, and the names it refuses to touch.
//
// The user environment is the env.sh layer of core/os: setting a name adds our entry,
// clearing one (a conflicting key) adds an "unset" entry that hides the user's own value, and
// a release deletes our entry, so the user's own definition shows again.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::takeover {

// The Anthropic pair of the fixed takeover: ANTHROPIC_BASE_URL = the gateway base,
// ANTHROPIC_AUTH_TOKEN = the client key.
std::map<std::string, std::string> anthropic_env_values(const routing::AppConfig& cfg);
// The OpenAI variables of the fixed takeover: OPENAI_BASE_URL and OPENAI_API_BASE = the
// gateway base + "/v1", OPENAI_API_KEY and CODEX_API_KEY = the client key.
std::map<std::string, std::string> openai_env_values(const routing::AppConfig& cfg);

// Keys a client would prefer over the gateway's token.
inline constexpr std::array<std::string_view, 2> conflicting_key_vars{"ANTHROPIC_API_KEY", "CLAUDE_CODE_API_KEY"};

// Our environment's value when set and not empty, else the user environment's, else "".
std::string read_env_value(std::string_view name);

// "未设置" for an empty value; masked when the name contains "KEY" or "TOKEN"; else the value.
std::string env_value_display(std::string_view name, std::string_view value);

// Whether a current value is one the takeover wrote: it equals the expected value, the client
// key or the placeholder key, or (ASCII case ignored) it contains the gateway base,
// "127.0.0.1:" or "localhost:". An empty value never is.
bool env_value_is_ours(std::string_view value, std::string_view expected, std::string_view gateway_base,
                       std::string_view client_key);

// Whether a URL value names the gateway base: both trimmed and without trailing "/", equal
// ignoring ASCII case, or the value continuing the base with "/".
bool same_gateway_address(std::string_view value, std::string_view base);

// The names a takeover neither sets nor clears (is_protected_env_var, check_profile_env_names)
// are the profile record's rules, in routing/clients/profiles.hpp.

}  // namespace vorn::takeover
