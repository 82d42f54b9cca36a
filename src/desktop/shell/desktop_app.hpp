#pragma once
// The desktop program's windows on GTK 3 and WebKitGTK: windows by label, each with one web
// view and its own user-content manager (so every page call knows its window), pages served
// only from the program's own scheme, and the bridge that gives pages `window.vornDesktop`.
//
// Everything here runs on the GTK thread unless a comment says otherwise; other threads reach
// it through `post` (queued on the GTK main context).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "commands/runtime.hpp"
#include "core/json/value.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_pages.hpp"
#include "desktop/pet_commands.hpp"
#include "desktop/tray_actions.hpp"

namespace vorn::desktop {

namespace asio = boost::asio;

inline constexpr std::string_view desktop_log_target = "vorn_lib::app";

struct ShellOptions {
    // Debug builds: a folder served in place of the embedded tree, and the pages' console on
    // standard output.
    std::optional<std::filesystem::path> frontend_dir;
    bool console_to_stdout = false;
    bool developer_tools = false;
};

// Reads the options from the environment (VORN_FRONTEND_DIR; Debug builds only).
ShellOptions shell_options_from_env();

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GdkWindowState state{};
};

class DesktopHost;

class DesktopApp {
public:
    DesktopApp(const AppContext& context, commands::AppRuntime runtime, const commands::CommandRegistry& registry,
               ShellOptions options);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    [[nodiscard]] const AppContext& context() const { return context_; }
    [[nodiscard]] const commands::AppRuntime& runtime() const { return runtime_; }
    [[nodiscard]] const commands::CommandRegistry& registry() const { return registry_; }
    [[nodiscard]] std::shared_ptr<DesktopHost> host() const { return host_; }

    // Creates `main` from the configuration, hidden.
    core::Status create_main_window();
    // The one bring-forward of `main` (nothing without it): un-minimised, given a taskbar
    // button, shown, presented with the X server's time, kept above for a moment.
    void show_main_window();
    // Hides `main` (closed to the tray): hidden, taskbar button off.
    void hide_main_window();
    // The quit: the quitting flag, then the quit task on the runtime (clean-up against its
    // deadline, the loop asked to end, the fallback thread). Any thread.
    void quit_app();
    // Builds the tray icon with its first menu and starts its first refresh; the failure when
    // the image cannot be written or the indicator not made.
    core::Status build_tray();
    // Replaces the tray's whole menu (nothing without a tray).
    void set_tray_menu(const std::vector<TrayMenuEntry>& entries);
    // The window side as the tray's tasks reach it (from any thread).
    TrayShell tray_shell();
    // Whether `quit_app` ran (its task does the quit clean-up; the exit hook does not repeat it).
    [[nodiscard]] bool quit_started() const { return quit_started_; }
    [[nodiscard]] ShellWindow* window(std::string_view label);
    // Creates a window from `config` (shown as it says) and loads its page.
    ShellWindow& open_window(const WindowConfig& config);
    // Destroys a window and forgets it.
    void remove_window(std::string_view label);
    [[nodiscard]] const std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>>& windows() const {
        return windows_;
    }

    // Sends an event to every window's `listen` handlers, or to the window `label`.
    void deliver_event(std::optional<std::string_view> label, std::string_view name, const core::json::Value& payload);

    // Runs `fn` on the GTK thread (from any thread; queued).
    static void post(std::function<void()> fn);

    // Whether a view shows the program's own content.
    static bool own_content(WebKitWebView* view);

    // The answer to a page's call of a shell operation (GTK thread): a value, else the error text.
    std::expected<core::json::Value, std::string> run_shell_operation(ShellWindow& caller, std::string_view key,
                                                                       const core::json::Value& args);

private:
    friend struct BridgeAccess;
    ShellWindow& add_window(const WindowConfig& config);
    // `main`'s close (to the tray or quit), its resize reports and its restored size.
    void attach_main_lifecycle(ShellWindow& main);
    void load_page(ShellWindow& window, std::string_view page);

    const AppContext& context_;
    commands::AppRuntime runtime_;
    const commands::CommandRegistry& registry_;
    ShellOptions options_;
    std::shared_ptr<DesktopHost> host_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
    std::atomic<bool> quit_started_{false};
    GObject* tray_ = nullptr;  // the indicator, kept to the end of the process
    std::shared_ptr<TrayNotice> tray_notice_ = std::make_shared<TrayNotice>();  // the last failed action
};

// The host the commands reach the windows through (commands::AppHost). Its calls may come
// from any thread; window work is queued on the GTK thread. The application may be gone by
// then (the loop ended): the work is dropped.
class DesktopHost : public PetHost, public std::enable_shared_from_this<DesktopHost> {
public:
    DesktopHost(DesktopApp* app, commands::AppRuntime runtime) : app_(app), runtime_(std::move(runtime)) {}
    void detach() { app_ = nullptr; }
    // The application, on the GTK thread (null once it is gone).
    [[nodiscard]] DesktopApp* app() const { return app_; }

    void emit(std::string_view event, const core::json::Value& payload) override;
    asio::awaitable<core::Status> focus_main_window() override;
    asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui(std::uint16_t port) override;
    core::Status apply_overlay_window(routing::OverlayConfig& overlay) override;
    core::Status start_overlay_drag() override;
    asio::awaitable<core::Status> with_shell(std::function<core::Status(OverlayShell&)> work) override;
    // The same from any thread, waiting there (the GTK thread runs it at once).
    core::Status run_on_shell(const std::function<core::Status(OverlayShell&)>& work);

    // The web interface's start, injected by the program (unset: "WebUI 未启用").
    std::function<asio::awaitable<core::Result<commands::WebUiHandle>>(std::uint16_t)> web_ui_starter;

private:
    DesktopApp* app_;  // touched on the GTK thread only
    commands::AppRuntime runtime_;
};

}  // namespace vorn::desktop
