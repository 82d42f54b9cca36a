// The desktop program's own commands, registered beside every subsystem's at start-up and
// answered on the desktop path only (they need the windows).

#include "desktop/shell/desktop_commands.hpp"

#include <future>

#include "core/runtime.hpp"
#include "desktop/shell/desktop_app.hpp"
#include "desktop/pet_commands.hpp"
#include "desktop/update/commands.hpp"

namespace vorn::desktop {

namespace {

using namespace std::chrono_literals;

// Runs `fn` with the application on the GTK thread and waits for its result (on the blocking
// pool). Without the application, or when the GTK loop no longer runs, "主窗口不存在".
asio::awaitable<core::Status> on_gtk_thread(commands::CommandCall call,
                                            std::function<core::Status(DesktopApp&)> fn) {
    auto host = std::dynamic_pointer_cast<DesktopHost>(call.host);
    if (!host) co_return core::fail("主窗口不存在");
    auto wait = [&]() -> core::Status {
        auto done = std::make_shared<std::promise<core::Status>>();
        auto result = done->get_future();
        DesktopApp::post([host, fn, done] {
            DesktopApp* app = host->app();
            done->set_value(app ? fn(*app) : core::Status(core::fail("主窗口不存在")));
        });
        if (result.wait_for(5s) != std::future_status::ready) return core::fail("主窗口不存在");
        return result.get();
    };
    co_return co_await call.runtime.runtime().run_blocking(wait);
}

}  // namespace

asio::awaitable<core::Status> DesktopHost::focus_main_window() {
    std::function<core::Status(DesktopApp&)> focus = [](DesktopApp& app) -> core::Status {
        ShellWindow* main = app.window(main_label);
        if (!main) return core::fail("主窗口不存在");
        // GTK reports no failure for either step; the texts stand for a window that went
        // away between them.
        gtk_widget_show(GTK_WIDGET(main->window));
        if (!gtk_widget_get_visible(GTK_WIDGET(main->window))) return core::fail("显示主窗口失败: 窗口不可见");
        gtk_window_present(main->window);
        return core::ok();
    };
    // Named first: g++ 12 destroys a temporary of a co_await's arguments twice.
    commands::CommandCall call{runtime_, shared_from_this()};
    auto task = on_gtk_thread(std::move(call), std::move(focus));
    co_return co_await std::move(task);
}

void register_desktop_commands(commands::CommandRegistry& registry) {
    update::register_update_commands(registry);
    register_pet_commands(registry);
}

}  // namespace vorn::desktop
