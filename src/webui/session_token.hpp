#pragma once
// Session tokens of the web interface: "<expiry>.<signature>", the expiry in seconds since
// 1970 (UTC) and the signature the HMAC-SHA256 of the expiry text in URL-safe base64 without
// padding (43 characters). Tokens are stateless: checking one recomputes its signature from
// the current configuration, so a change of `gateway_client_api_key` or `host` ends every
// token, and 43200 s after issue a token ends anyway.
//
// The signing key is the token secret (32 random bytes kept in "webui-token.key" in the
// configuration folder, shared by both programs), then `gateway_client_api_key`, then `host`,
// both exactly as stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "routing/records/settings.hpp"

namespace vorn::webui {

inline constexpr std::uint64_t session_lifetime_seconds = 43200;
inline constexpr std::string_view token_secret_file_name = "webui-token.key";

// The token secret of a configuration folder: the 32 bytes that "webui-token.key" holds as
// 64 lower-case hexadecimal digits. A missing file is made (0600, race-free: a program that
// loses a race to make it reads the winner's); a file that does not hold exactly that (a final
// line feed allowed) is moved aside as "webui-token.key.corrupt-<time>" and replaced. Blocking.
core::Result<std::string> load_token_secret(const std::filesystem::path& config_dir);

// secret + gateway_client_api_key + host.
std::string signing_key(std::string_view secret, const routing::AppConfig& config);

// HMAC-SHA256 of the message under the key, URL-safe base64 without padding.
std::string sign_session_payload(std::string_view key, std::string_view message);

struct SessionToken {
    std::string token;
    std::uint64_t expires_in = session_lifetime_seconds;
};

// Whole seconds since 1970 by the clock; 0 for a clock set before 1970.
std::uint64_t unix_seconds(const core::time::Clock& clock);

SessionToken issue_session_token(std::string_view secret, const routing::AppConfig& config,
                                 const core::time::Clock& clock);
bool verify_session_token(std::string_view token, std::string_view secret, const routing::AppConfig& config,
                          const core::time::Clock& clock);

// The token of the first `authorization` header: its value only tab and visible ASCII,
// beginning with exactly "Bearer ", the rest trimmed.
std::optional<std::string> bearer_token(const core::http::Headers& headers);

}  // namespace vorn::webui
