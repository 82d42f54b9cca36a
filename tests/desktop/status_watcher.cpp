#include "desktop/status_watcher.hpp"

#include <future>

#include "desktop/desktop_session.hpp"

namespace vorn::test {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string text_of(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    return {};
}

}  // namespace

StatusWatcher::StatusWatcher(const std::string& bus_address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        g_clear_error(&error);
        return;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    std::future<bool> owned_future = owned.get_future();
    thread_ = std::thread([this, &owned] {
        g_main_context_push_thread_default(context_);
        GError* err = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, &err);
        static const GDBusInterfaceVTable vtable{&StatusWatcher::on_method, &StatusWatcher::on_property, nullptr, {}};
        guint object = node ? g_dbus_connection_register_object(connection_, watcher_path, node->interfaces[0], &vtable,
                                                                this, nullptr, &err)
                            : 0;
        if (node) g_dbus_node_info_unref(node);
        bool ok = false;
        if (object) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", watcher_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                ok = answer == 1;
                g_variant_unref(reply);
            }
        }
        g_clear_error(&err);
        owned.set_value(ok);
        g_main_loop_run(loop_);
        if (object) g_dbus_connection_unregister_object(connection_, object);
        g_main_context_pop_thread_default(context_);
    });
    ready_ = owned_future.get();
}

StatusWatcher::~StatusWatcher() {
    if (loop_) {
        g_main_loop_quit(loop_);
        g_main_context_wakeup(context_);
    }
    if (thread_.joinable()) thread_.join();
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

void StatusWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                              GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* given = nullptr;
        g_variant_get(params, "(&s)", &given);
        std::lock_guard lock(self->lock_);
        // An item gives its object path (its bus name is the sender) or its bus name.
        if (given && given[0] == '/') {
            self->item_service_ = sender;
            self->item_path_ = given;
        } else {
            self->item_service_ = given ? given : sender;
            self->item_path_ = "/StatusNotifierItem";
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(self->lock_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!self->item_service_.empty())
        g_variant_builder_add(&items, "s", (self->item_service_ + self->item_path_).c_str());
    return g_variant_builder_end(&items);
}

bool StatusWatcher::item(std::string& service, std::string& path) {
    std::lock_guard lock(lock_);
    service = item_service_;
    path = item_path_;
    return !service.empty();
}

bool StatusWatcher::wait_item(std::chrono::milliseconds limit) {
    std::string service, path;
    return DesktopSession::wait_until([&] { return item(service, path); }, limit);
}

GVariant* StatusWatcher::call(const std::string& path, const char* interface, const char* method, GVariant* params,
                              const char* reply_type) {
    std::string service, item_path;
    if (!item(service, item_path)) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.empty() ? item_path.c_str() : path.c_str(),
                                                  interface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    {
        std::lock_guard guard(lock_);
        last_error_ = error ? error->message : "";
    }
    g_clear_error(&error);
    return reply;
}

std::string StatusWatcher::last_error() {
    std::lock_guard guard(lock_);
    return last_error_;
}

std::optional<std::string> StatusWatcher::item_property(const std::string& name) {
    GVariant* reply = call("", "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", item_interface, name.c_str()),
                           "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = text_of(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

std::vector<MenuLine> StatusWatcher::layout() {
    std::vector<MenuLine> lines;
    std::optional<std::string> menu = item_property("Menu");
    if (!menu || menu->empty()) return lines;
    GVariant* reply = call(*menu, menu_interface, "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                           "(u(ia{sv}av))");
    if (!reply) return lines;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuLine line;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &line.id, &props, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const gchar* label = nullptr;
        if (g_variant_dict_lookup(&dict, "label", "&s", &label)) line.label = label;
        gboolean flag = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) line.enabled = flag;
        if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) line.visible = flag;
        const gchar* type = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &type)) line.separator = g_strcmp0(type, "separator") == 0;
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        if (line.visible) lines.push_back(std::move(line));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return lines;
}

MenuLine StatusWatcher::line(const std::string& label) {
    for (MenuLine& l : layout()) {
        if (l.label == label) return l;
    }
    return {};
}

bool StatusWatcher::click(int id) {
    std::optional<std::string> menu = item_property("Menu");
    if (!menu) return false;
    GVariant* reply = call(*menu, menu_interface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

bool StatusWatcher::secondary_activate() {
    GVariant* reply = call("", item_interface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace vorn::test
