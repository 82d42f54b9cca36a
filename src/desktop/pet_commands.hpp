#pragma once
// The mascot's commands and the overlay settings commands: desktop-only entries of the one
// registry, answered through the desktop host's window shell.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "commands/host.hpp"
#include "commands/registry.hpp"
#include "commands/runtime.hpp"
#include "desktop/overlay.hpp"

namespace vorn::desktop {

namespace asio = boost::asio;

// The desktop host as the mascot needs it: the window shell, reached on its own thread.
class PetHost : public commands::AppHost {
public:
    // Runs `work` with the shell on the shell's thread and waits for it; "悬浮窗不存在" when
    // the windows are gone.
    virtual asio::awaitable<core::Status> with_shell(std::function<core::Status(OverlayShell&)> work) = 0;
    // Shows `main` and gives it the focus; "主窗口不存在" without it.
    virtual asio::awaitable<core::Status> focus_main_window() { co_return core::fail("主窗口不存在"); }
};

// Puts the settings into the shared configuration (memory only).
void store_overlay_settings(const commands::AppRuntime& runtime, const routing::OverlayConfig& cfg);

// Every settings change: checked, applied to the window (which may correct the place), stored,
// sent as "vorn://overlay-config-changed", saved. A save failure is answered although the
// settings are in force.
asio::awaitable<core::Status> apply_overlay_config(commands::AppRuntime runtime, PetHost& host,
                                                   routing::OverlayConfig cfg);

// get_overlay_config, set_overlay_config, patch_overlay_config, pet_finish_drag,
// pet_open_menu, pet_close_menu, pet_global_cursor, open_settings_tab, pet_set_clickable,
// pet_roam_to, focus_main_window.
void register_pet_commands(commands::CommandRegistry& registry);

}  // namespace vorn::desktop
