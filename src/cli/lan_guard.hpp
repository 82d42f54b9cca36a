#pragma once
// The listen-address overrides of `serve` and the rule that a gateway reachable from other
// machines never runs with an empty or the built-in client key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/settings.hpp"
#include "routing/settings/lan_key.hpp"

namespace vorn::cli {

// The key generator and the primary re-key live with the settings (shared with the settings
// command and `team`).
using routing::settings::generate_client_key;
using routing::settings::rekey_builtin_primary;

struct LanGuard {
    std::string bind_host;                 // the effective bind host after the overrides
    bool exposed = false;                  // the bind host is not a loopback host
    std::optional<std::string> generated;  // the key put into the settings, when one was made
    // The loopback `--host` asked for while LAN access (on in the settings) binds every
    // interface instead.
    std::optional<std::string> loopback_overridden;
};

// Applies `--host`, `--port` (but 0, which is no port to store) and `--lan` to the settings,
// then, for an exposed bind whose
// client key is empty (after trimming) or the built-in default, puts a generated key in.
LanGuard apply_serve_overrides(routing::AppConfig& cfg, const command::Serve& options);

// The notice lines for standard error: three when a key was generated, one when an exposed
// bind keeps its key, none for a loopback bind; first, when LAN access overrode a loopback
// `--host`, the line that says so and how to turn LAN access off.
std::vector<std::string> lan_notice_lines(const LanGuard& guard);

}  // namespace vorn::cli
