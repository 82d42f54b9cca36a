// The tray icon on libayatana-appindicator3 (a StatusNotifierItem with its menu on D-Bus; the
// library's own XEmbed icon where no panel watches for items): its image by path, its menu
// built from the menu model (and updated in place while its lines stay the same), the middle
// click that brings `main` forward.

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <vector>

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

// The lines the menu shows now, kept on the indicator.
constexpr const char* shown_entries_key = "vorn-tray-entries";

// A menu of the same lines as the one shown (the same ids and separators in the same places)
// is written into the items that are there: a new menu would give every line a new id on the
// bus, and a panel's click on a line it still shows would then reach nothing. False when the
// lines differ.
bool update_menu_in_place(AppIndicator* indicator, const std::vector<TrayMenuEntry>& entries) {
    auto* shown = static_cast<std::vector<TrayMenuEntry>*>(g_object_get_data(G_OBJECT(indicator), shown_entries_key));
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (!shown || !menu || shown->size() != entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if ((*shown)[i].id != entries[i].id) return false;
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) items.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    if (items.size() != entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TrayMenuEntry& entry = entries[i];
        if (entry.separator()) continue;
        if (entry.text != (*shown)[i].text) gtk_menu_item_set_label(GTK_MENU_ITEM(items[i]), entry.text.c_str());
        if (entry.enabled != (*shown)[i].enabled) gtk_widget_set_sensitive(items[i], entry.enabled ? TRUE : FALSE);
    }
    *shown = entries;
    return true;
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
    if (update_menu_in_place(indicator, entries)) return;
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
    g_object_set_data_full(G_OBJECT(indicator), shown_entries_key, new std::vector<TrayMenuEntry>(entries),
                           [](gpointer p) { delete static_cast<std::vector<TrayMenuEntry>*>(p); });
}

TrayShell DesktopApp::tray_shell() {
    TrayShell shell;
    std::shared_ptr<DesktopHost> host = host_;
    shell.host = host;
    shell.notice = tray_notice_;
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
