#pragma once
// The tray menu as data: its 14 entries (15 after a failed action) built from the program's state. The GTK side turns
// the entries into a menu; the tests read them here and over D-Bus.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/views.hpp"

namespace vorn::desktop {

inline constexpr std::string_view tray_id = "vorn-tray";
inline constexpr std::string_view tray_title = "VORN - vo gateway";

struct TrayMenuState {
    bool gateway_running = false;
    std::optional<std::string> provider_name;  // the active provider's name
    bool claude_configured = false;
    bool codex_configured = false;
    // The error of the last action that failed, shown under the status lines.
    std::optional<std::string> action_error{};
};

struct TrayMenuEntry {
    std::string id;    // empty for a separator
    std::string text;  // empty for a separator
    bool enabled = true;
    [[nodiscard]] bool separator() const { return id.empty(); }
    bool operator==(const TrayMenuEntry&) const = default;
};

// The name of the first provider whose id equals `active_provider_id` byte for byte.
std::optional<std::string> active_provider_name(const routing::AppConfig& config);

TrayMenuState tray_menu_state(bool gateway_running, const routing::AppConfig& config,
                              const routing::ClientsEnvReport& clients);

// The status line of the takeover ("接管：…").
std::string takeover_status_text(bool claude, bool codex);

// The 14 entries in order; status lines disabled, start and stop by the gateway's state. After
// a failed action its error stands as a fourth status line ("action_error").
std::vector<TrayMenuEntry> tray_menu_entries(const TrayMenuState& state);

// The first menu, before any state is read.
std::vector<TrayMenuEntry> placeholder_tray_menu();

// Whether closing `main` hides it: `close_to_tray` read without waiting; true while a writer
// holds the configuration.
bool close_to_tray_setting(const core::Guarded<routing::AppConfig>& config);

}  // namespace vorn::desktop
