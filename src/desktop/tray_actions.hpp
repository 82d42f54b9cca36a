#pragma once
// What the tray's menu does: the status lines rebuilt from the program's state, and the action
// behind each entry. Both run as tasks on the runtime; the window side (menu, main window,
// quit) is reached through `TrayShell`, whose calls may come from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/host.hpp"
#include "commands/runtime.hpp"
#include "desktop/tray_menu.hpp"

namespace vorn::desktop {

namespace asio = boost::asio;

inline constexpr std::string_view status_changed_event = "vorn://status-changed";

// The error of the tray's last failed action, kept between actions: set when one fails,
// cleared when one of the actions that change something succeeds.
struct TrayNotice {
    std::mutex lock;
    std::optional<std::string> error;
};

struct TrayShell {
    // The pages' events (null: none sent).
    std::shared_ptr<commands::AppHost> host;
    std::function<void()> show_main_window;
    std::function<void()> quit_app;
    // Replaces the tray's whole menu; nothing when there is no tray.
    std::function<void(std::vector<TrayMenuEntry>)> set_menu;
    // Where a failed action's error is kept for the menu (null: not shown).
    std::shared_ptr<TrayNotice> notice;
};

// The gateway's state from the runtime, the active provider and the clients' report from the
// settings file as it is on disk (the copy in memory when the file cannot be read), the last
// failed action's error: the entries built from them and handed to `set_menu`.
asio::awaitable<void> refresh_tray_menu(commands::AppRuntime runtime, TrayShell shell);

// The action of the entry `id` (unknown ids and status lines: nothing); a failed start,
// takeover, release or folder opening is logged and kept in the notice; then `refresh_tray_menu`.
asio::awaitable<void> tray_menu_action(commands::AppRuntime runtime, TrayShell shell, std::string id);

}  // namespace vorn::desktop
