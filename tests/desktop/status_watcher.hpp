#pragma once
// A panel as the tray's item meets it on a private session bus: the StatusNotifierWatcher
// (GDBus, its own thread and main context) that items register with, and the reads and clicks
// a panel makes on the item and its com.canonical.dbusmenu menu.

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

struct MenuLine {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool visible = true;
};

class StatusWatcher {
public:
    explicit StatusWatcher(const std::string& bus_address);
    ~StatusWatcher();
    StatusWatcher(const StatusWatcher&) = delete;
    StatusWatcher& operator=(const StatusWatcher&) = delete;

    // Whether the watcher owns its name on the bus.
    [[nodiscard]] bool ready() const { return ready_; }
    // Waits for an item's registration.
    bool wait_item(std::chrono::milliseconds limit);
    // A string (or object-path) property of the item's org.kde.StatusNotifierItem.
    std::optional<std::string> item_property(const std::string& name);
    // The top level of the item's menu, in order (empty when it cannot be read).
    std::vector<MenuLine> layout();
    // The line labelled `label` (none: id 0 and an empty label).
    MenuLine line(const std::string& label);
    // A "clicked" event on the menu line `id`.
    bool click(int id);
    // The item's secondary activation (a panel's middle click).
    bool secondary_activate();
    // Why the last call to the item failed (empty after one that succeeded).
    std::string last_error();

private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self);
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params,
                   const char* reply_type);
    bool item(std::string& service, std::string& path);

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    std::mutex lock_;
    std::string item_service_, item_path_;
    std::string last_error_;
};

}  // namespace vorn::test
