// The tray icon on libayatana-appindicator3 (a StatusNotifierItem with its menu on D-Bus; the
// library's own XEmbed icon where no panel watches for items): its image by path, its menu
// built from the menu model, the middle click that brings `main` forward.

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include "core/runtime.hpp"
#include "desktop/instance.hpp"
#include "desktop/shell/desktop_app.hpp"
#include "desktop/tray_actions.hpp"
#include "desktop/tray_icon.hpp"

namespace vorn::desktop {

namespace {

struct TrayItem {
    DesktopApp* app;
    std::string id;
};

void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    DesktopApp& app = *item->app;
    commands::AppRuntime runtime = app.runtime();
    runtime.runtime().spawn(tray_menu_action(runtime, app.tray_shell(), item->id));
}

std::optional<std::filesystem::path> runtime_folder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

}  // namespace

core::Status DesktopApp::build_tray() {
    auto icon = write_tray_icon(instance_folder(runtime_folder(), runtime_.config_dir));
    if (!icon) return core::fail(std::move(icon.error()));
    AppIndicator* indicator =
        app_indicator_new(std::string(tray_id).c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return core::fail("托盘图标创建失败");
    tray_ = G_OBJECT(indicator);
    app_indicator_set_title(indicator, std::string(tray_title).c_str());
    set_tray_menu(placeholder_tray_menu());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The first real status lines, shortly after start.
    runtime_.runtime().spawn(refresh_tray_menu(runtime_, tray_shell()));
    return core::ok();
}

void DesktopApp::set_tray_menu(const std::vector<TrayMenuEntry>& entries) {
    if (!tray_) return;
    AppIndicator* indicator = APP_INDICATOR(tray_);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = nullptr;
    for (const TrayMenuEntry& entry : entries) {
        GtkWidget* widget = nullptr;
        if (entry.separator()) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
            auto* item = new TrayItem{this, entry.id};
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_tray_item), item,
                                  [](gpointer p, GClosure*) { delete static_cast<TrayItem*>(p); }, GConnectFlags{});
            if (entry.id == "show") show = widget;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // The old menu goes with its items: the target is let go first.
    app_indicator_set_secondary_activate_target(indicator, nullptr);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A middle click (the item's secondary activation) is the `show` entry's.
    app_indicator_set_secondary_activate_target(indicator, show);
}

TrayShell DesktopApp::tray_shell() {
    TrayShell shell;
    std::shared_ptr<DesktopHost> host = host_;
    shell.host = host;
    shell.show_main_window = [host] {
        DesktopApp::post([host] {
            if (DesktopApp* app = host->app()) app->show_main_window();
        });
    };
    shell.quit_app = [host] {
        DesktopApp::post([host] {
            if (DesktopApp* app = host->app()) app->quit_app();
        });
    };
    shell.set_menu = [host](std::vector<TrayMenuEntry> entries) {
        DesktopApp::post([host, entries = std::move(entries)] {
            if (DesktopApp* app = host->app()) app->set_tray_menu(entries);
        });
    };
    return shell;
}

}  // namespace vorn::desktop
