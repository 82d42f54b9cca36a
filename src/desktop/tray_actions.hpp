#pragma once
// What the tray's menu does: the status lines rebuilt from the program's state, and the action
// behind each entry. Both run as tasks on the runtime; the window side (menu, main window,
// quit) is reached through `TrayShell`, whose calls may come from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/host.hpp"
#include "commands/runtime.hpp"
#include "desktop/tray_menu.hpp"

namespace vorn::desktop {

namespace asio = boost::asio;

inline constexpr std::string_view status_changed_event = "vorn://status-changed";

struct TrayShell {
    // The pages' events (null: none sent).
    std::shared_ptr<commands::AppHost> host;
    std::function<void()> show_main_window;
    std::function<void()> quit_app;
    // Replaces the tray's whole menu; nothing when there is no tray.
    std::function<void(std::vector<TrayMenuEntry>)> set_menu;
};

// The gateway's state, the active provider and the clients' report read on the runtime, the 14
// entries built from them and handed to `set_menu`.
asio::awaitable<void> refresh_tray_menu(commands::AppRuntime runtime, TrayShell shell);

// The action of the entry `id` (unknown ids and status lines: nothing), errors of the steps
// ignored, then `refresh_tray_menu`.
asio::awaitable<void> tray_menu_action(commands::AppRuntime runtime, TrayShell shell, std::string id);

}  // namespace vorn::desktop
