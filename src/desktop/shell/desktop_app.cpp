/*
 * Runs the program's windows: GTK top-levels, each holding a WebKit view that loads its pages
 * through the program's own scheme. A page's message passes through the bridge, is checked against
 * the allow-list, and then runs as a shell operation at once or as a registry command whose answer
 * comes back later. Events go the other way, as a script evaluated in the open views. `windows_`
 * ties these paths together: callbacks carry a label and look the window up there. GTK and WebKit
 * objects belong to the GTK thread, so results and events from elsewhere go through
 * `DesktopApp::post`.
 */
#include "desktop/shell/desktop_app.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "desktop/launcher.hpp"
#include "webui/front_end.hpp"

namespace vorn::desktop {

// x_time.cpp (kept apart: the X11 headers' macros clash with our names).
guint32 x_server_time(GdkWindow* window);

namespace {

// ---- the program's scheme ----

struct SchemeData {
    // Borrowed: deleting this record leaves the tree alone.
    const webui::FrontEndTree* tree;
    std::optional<std::filesystem::path> folder;
};

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const SchemeData*>(data);
    PageAnswer answer = answer_app_request(*scheme->tree, scheme->folder, webkit_uri_scheme_request_get_uri(request));
    // Moved to the heap so the response can use the text without copying it again; the free
    // function of the `GBytes` deletes it when the last reader is done.
    auto* body = new std::string(std::move(answer.body));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference, so the body lives on until the stream is gone.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    // WebKit takes the bare media type here; the full text goes in the headers.
    std::string media = answer.content_type.substr(0, answer.content_type.find(';'));
    // "text/html; charset=utf-8" gives "text/html"; without a semicolon `find` returns `npos` and
    // the whole text is kept.
    webkit_uri_scheme_response_set_content_type(response, media.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The copy supplies the terminated string that the C call needs.
    std::string policy(scheme->tree->content_security_policy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops the local references; WebKit keeps what it needs to finish sending.
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- navigation and new windows ----

struct PolicyData {
    DesktopApp* app;
    std::string label;
};

// Decides where a view may go. Every path returns TRUE, which tells WebKit that the decision is
// made and keeps its default handling out.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* policy = static_cast<PolicyData*>(data);
    // Responses are let through as they come, since the address was already judged at the
    // navigation step. They must leave before the cast below, which fits only navigation and
    // new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(action_decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // A missing address becomes an empty string, as a `std::string` cannot be built from null.
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // The type is tested too, so a program address asking for a new window is not opened by this
    // branch.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view stays on its page whatever happens next; an outside address followed in place ends
    // here with no further effect.
    webkit_policy_decision_ignore(decision);
    // A link opening a new window: in `main`, an address the launcher admits goes to the
    // desktop's default handler.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && policy->label == main_label &&
        policy->app->context().config.launcher_open_from_pages && launcher_admits(uri)) {
        // A failed launch is only logged: the page gets no answer to a link click.
        if (auto opened = open_with_default_handler(uri); !opened) {
            core::log::warn(desktop_log_target, "打开链接失败", {{"error", opened.error().chain()}});
        }
    }
    return TRUE;
}

// Null tells WebKit to create no view, so a page cannot get a window outside `windows_`.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- the bridge ----

std::string reply_text(const std::expected<core::json::Value, std::string>& outcome) {
    // The page tells success from failure by the key: {"ok": value} or {"err": "text"}, never
    // both.
    core::json::Value answer = core::json::Value::object();
    if (outcome) {
        answer.set("ok", *outcome);
    } else {
        answer.set("err", core::json::Value(outcome.error()));
    }
    return core::json::write(answer);
}

// A pending answer: the page's reply, its script context, and the view it must still show.
struct PendingReply {
    // Counted references on the reply and the context keep both usable while a command runs. The
    // view is held weakly, so a slow command does not keep a closed window's view alive.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    GWeakRef view;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, WebKitWebView* v)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {
        g_weak_ref_init(&view, v);
    }
    ~PendingReply() {
        g_weak_ref_clear(&view);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
    }
    // A copy would release the same references twice, and a `GWeakRef` must not be duplicated byte
    // by byte.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Answers once, on the GTK thread; dropped when the view is gone.
    void answer(const std::expected<core::json::Value, std::string>& outcome) {
        // Yields a strong reference or null. Only the existence matters, so the reference is given
        // back at once.
        gpointer alive = g_weak_ref_get(&view);
        if (!alive) return;
        g_object_unref(alive);
        std::string text = reply_text(outcome);
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// The label rather than a window pointer, so that a message arriving after the window's removal
// finds nothing instead of a dangling pointer.
struct BridgeData {
    DesktopApp* app;
    std::string label;
};

// Declared ahead because its body needs `BridgeAccess`, which follows.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data);

}  // namespace

struct BridgeAccess {
    static gboolean handle(BridgeData& bridge, JSCValue* message, WebKitScriptMessageReply* reply) {
        DesktopApp& app = *bridge.app;
        ShellWindow* window = app.window(bridge.label);
        // FALSE leaves the message unhandled. From here on each path returns TRUE and sees to an
        // answer, as the page is waiting for one.
        if (!window) return FALSE;
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), window->view);

        gchar* json_text = jsc_value_to_json(message, 0);
        // A message that has no JSON form is read as null, which has no `kind` or `key` and so
        // gets the invalid-call answer.
        auto parsed = core::json::parse_value(json_text ? json_text : "null");
        g_free(json_text);
        const std::string* kind = parsed ? parsed->get_string("kind") : nullptr;
        const std::string* key = parsed ? parsed->get_string("key") : nullptr;
        // `kind` and `key` point into `parsed`, which must stay in place until the end of this
        // function.
        if (!kind || !key) {
            pending->answer(std::unexpected(std::string("无效的调用")));
            return TRUE;
        }
        // Left-out arguments count as an empty object. The copy may be moved away later without
        // disturbing `parsed`.
        core::json::Value args = parsed->find("args") ? *parsed->find("args") : core::json::Value::object();

        // The allow-list decides every call, program command or shell operation.
        bool own = DesktopApp::own_content(window->view);
        // Whether the view shows the program's own content is read at the time of the call, so a
        // window's label alone does not decide.
        auto admitted = authorize(app.context().acl, *key, Caller{window->label, window->label, own});
        if (!admitted) {
            pending->answer(std::unexpected(admitted.error()));
            return TRUE;
        }
        // Runs on this thread and is answered before the handler returns.
        if (*kind == "shell" && key->starts_with(shell_key_prefix)) {
            pending->answer(app.run_shell_operation(*window, *key, args));
            return TRUE;
        }
        // Catches unknown kinds, "shell" with a key lacking the prefix, and "invoke" with a shell
        // key. The two name spaces stay apart, and a shell key does not reach the registry.
        if (*kind != "invoke" || key->starts_with(shell_key_prefix)) {
            pending->answer(std::unexpected(not_found_text(*key)));
            return TRUE;
        }
        commands::CommandCall call{app.runtime(), app.host()};
        // The outcome may arrive on another thread, while the reply belongs to the GTK thread,
        // hence the post. The shared `pending` lives as long as one of the two callbacks does.
        bool started = commands::start_command(app.registry(), std::move(call), *key, std::move(args),
                                               [pending](commands::CommandOutcome outcome) {
                                                   DesktopApp::post([pending, outcome = std::move(outcome)] {
                                                       pending->answer(outcome);
                                                   });
                                               });
        // Nothing was started, so the refusal is given here.
        if (!started) pending->answer(std::unexpected(not_found_text(*key)));
        return TRUE;
    }
};

namespace {

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    return BridgeAccess::handle(*static_cast<BridgeData*>(data), message, reply);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Keeps the latest state for later queries. FALSE lets GTK's other handlers see the event as
    // well.
    static_cast<ShellWindow*>(data)->state = event->new_window_state;
    return FALSE;
}

}  // namespace

// With NDEBUG defined the options keep their defaults and the environment is not read.
ShellOptions shell_options_from_env() {
    ShellOptions options;
#ifndef NDEBUG
    // A variable set to nothing counts as unset, so it does not turn into an empty folder path.
    if (const char* dir = std::getenv("VORN_FRONTEND_DIR"); dir && *dir) options.frontend_dir = std::filesystem::path(dir);
    options.console_to_stdout = true;
    options.developer_tools = true;
#endif
    return options;
}

// Hands `fn` to the default main context. Called from the thread that is running that context, it
// executes `fn` at once, before returning; from another thread it queues it. Callers must
// therefore not hold a lock that `fn` needs, nor count on a delay.
void DesktopApp::post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Without this the queued job would run again and again. GLib calls the last function
            // afterwards, which frees the job.
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool DesktopApp::own_content(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // A view that has loaded nothing yet has a null address and counts as foreign.
    return uri && is_app_uri(uri);
}

DesktopApp::DesktopApp(const AppContext& context, commands::AppRuntime runtime,
                       const commands::CommandRegistry& registry, ShellOptions options)
    : context_(context), runtime_(std::move(runtime)), registry_(registry), options_(std::move(options)) {
    // The host gets a plain pointer back to this object; the destructor has to cut it.
    host_ = std::make_shared<DesktopHost>(this, runtime_);
    web_context_ = webkit_web_context_get_default();
    auto* scheme = new SchemeData{&webui::embedded_front_end(), options_.frontend_dir};
    // Must be in place before a first page is loaded. The web context takes over the record and
    // deletes it through the last argument.
    webkit_web_context_register_uri_scheme(web_context_, std::string(app_scheme).c_str(), answer_scheme_request, scheme,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Pages of the scheme count as a secure context, as https pages do, and may take part in
    // cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
}

DesktopApp::~DesktopApp() {
    // First, because commands may still share the host: its queued events test for the app before
    // using it.
    host_->detach();
    for (auto& [label, window] : windows_) {
        // The GTK windows go before the entries, since their state signal holds a pointer to the
        // entry.
        if (window->window) gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    windows_.clear();
}

// The pointer is borrowed and valid until the entry is removed or replaced, so look it up again
// after anything that may close windows.
ShellWindow* DesktopApp::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Builds content manager, view and top-level in that order, each needing the one before, and files
// the result under its label. It loads no page, which leaves callers room to attach handlers
// first.
ShellWindow& DesktopApp::add_window(const WindowConfig& config) {
    auto entry = std::make_unique<ShellWindow>();
    ShellWindow& w = *entry;
    w.label = config.label;
    w.content = webkit_user_content_manager_new();
    // Injected before the page's own scripts run, so they find the bridge ready. Frames inside the
    // page do not get it.
    std::string script = bridge_script(config.label);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, user_script);
    webkit_user_script_unref(user_script);
    // The name must equal the detail after "::" in the signal below. No view uses this manager
    // yet, so no message can slip in before the handler is connected.
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "vorn", nullptr);
    auto* bridge = new BridgeData{this, config.label};
    // The closure owns the bridge data and deletes it when the signal is disconnected or the
    // manager dies.
    g_signal_connect_data(w.content, "script-message-with-reply-received::vorn", G_CALLBACK(on_bridge_message), bridge,
                          [](gpointer p, GClosure*) { delete static_cast<BridgeData*>(p); }, GConnectFlags{});

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
    webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Context and content manager can be set only while the view is being constructed, hence
    // `g_object_new` with properties.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                                          "user-content-manager", w.content, nullptr));
    g_object_unref(settings);
    // Channels from 0..255 become 0..1: 255 gives 1.0 and 0 gives 0.0, so an alpha of 0 leaves the
    // view see-through.
    GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                       config.background.a / 255.0};
    webkit_web_view_set_background_color(w.view, &background);
    auto* policy = new PolicyData{this, config.label};
    g_signal_connect_data(w.view, "decide-policy", G_CALLBACK(decide_policy), policy,
                          [](gpointer p, GClosure*) { delete static_cast<PolicyData*>(p); }, GConnectFlags{});
    g_signal_connect(w.view, "create", G_CALLBACK(refuse_new_view), nullptr);

    w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w.window, config.title.c_str());
    gtk_window_set_default_size(w.window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    hints.max_width = config.max_width;
    hints.max_height = config.max_height;
    // Both flags are given, so both limits hold; equal minimum and maximum fix the size.
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_skip_taskbar_hint(w.window, config.skip_taskbar);
    std::span<const std::uint8_t> icon = context_.window_icon;
    // The pixels are used in place, not copied: they must outlive the pixbuf and hold four bytes
    // (RGBA) per pixel. With an `icon_size` of 32, a row is 128 bytes and the image 4096.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                                 icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(w.window, pixbuf);
    g_object_unref(pixbuf);
    GtkCssProvider* css = gtk_css_provider_new();
    char css_text[96];
    // Paints the top-level behind the view in the same colour, without the alpha: 26, 26, 46
    // becomes #1a1a2e. The text takes 37 characters and its terminator, well inside the buffer.
    std::snprintf(css_text, sizeof css_text, "window { background-color: #%02x%02x%02x; }", config.background.r,
                  config.background.g, config.background.b);
    gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    // `w` lives on the heap, so this pointer stays good when the owning `entry` is moved into the
    // map below.
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    // Closing a window hides it; the program decides when it ends (`main`: its lifecycle).
    if (config.label != main_label) {
        // The handler hides the window and reports the event as dealt with, which stops GTK from
        // destroying it; the entry stays usable and the window can be shown again.
        g_signal_connect(w.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    // Shown even in a hidden window, so that later showing the top-level alone is enough.
    gtk_widget_show(GTK_WIDGET(w.view));
    if (config.visible) gtk_widget_show(GTK_WIDGET(w.window));

    auto [it, inserted] = windows_.insert_or_assign(config.label, std::move(entry));
    (void)inserted;
    return *it->second;
}

// For windows that need no wiring between creation and the first load.
ShellWindow& DesktopApp::open_window(const WindowConfig& config) {
    ShellWindow& window = add_window(config);
    load_page(window, config.page);
    return window;
}

void DesktopApp::remove_window(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Taken out of the map before the GTK window is destroyed: handlers running meanwhile no
    // longer find the label, yet the object they may point to lives until this function returns.
    std::unique_ptr<ShellWindow> gone = std::move(it->second);
    windows_.erase(it);
    if (gone->window) gtk_widget_destroy(GTK_WIDGET(gone->window));
}

void DesktopApp::load_page(ShellWindow& window, std::string_view page) {
    // Joined without a separator, so the origin has to end with the slash that names like
    // "menu.html" lack.
    std::string uri = std::string(app_origin) + std::string(page);
    webkit_web_view_load_uri(window.view, uri.c_str());
}

core::Status DesktopApp::create_main_window() {
    const WindowConfig& config = context_.config.main_window;
    ShellWindow& main = add_window(config);
    // Before the load, so the lifecycle handlers are there for the first page's events.
    attach_main_lifecycle(main);
    load_page(main, config.page);
    return core::ok();
}

void DesktopApp::show_main_window() {
    ShellWindow* main = window(main_label);
    if (!main) return;
    GtkWindow* w = main->window;
    gtk_window_deiconify(w);
    gtk_window_set_skip_taskbar_hint(w, FALSE);
    gtk_widget_show(GTK_WIDGET(w));
    // Asked for after the show, because an unrealized widget has no `GdkWindow` to take the time
    // from.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A current server time marks the request as fresh; window managers tend to refuse the focus
    // to one with an old time.
    gtk_window_present_with_time(w, x_server_time(gdk));
    // Window managers that refuse a focus request still raise a window kept above.
    gtk_window_set_keep_above(w, TRUE);
    // Cleared at once, so the window is raised but not pinned above the others.
    gtk_window_set_keep_above(w, FALSE);
}

// Sends an event to the window named by `label`, or to all of them when it is unset.
void DesktopApp::deliver_event(std::optional<std::string_view> label, std::string_view name,
                               const core::json::Value& payload) {
    // Whoever tells the windows that the state may have changed (a command, a page, the
    // start-up task, a menu action) also gets the tray's status lines read again.
    if (name == status_changed_event && tray_) runtime_.runtime().spawn(refresh_tray_menu(runtime_, tray_shell()));
    // The name and the payload are written as JSON literals: a payload of [16,40] becomes the
    // second argument [16,40]. The test in front makes the script do nothing on a page that has
    // not set up the receiver.
    std::string script = "window.__vornDesktopDeliver && window.__vornDesktopDeliver(" + core::json::quoted(name) +
                         ", " + core::json::write(payload) + ");";
    for (auto& [window_label, window] : windows_) {
        if (label && window_label != *label) continue;
        // A view on a foreign page, or with nothing loaded, does not see the program's events.
        if (!own_content(window->view)) continue;
        // No callback is given, so a script error in one page goes unnoticed here and the loop
        // carries on.
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// ---- the host ----

void DesktopHost::emit(std::string_view event, const core::json::Value& payload) {
    // Name and payload are copied, since the caller's may be gone when the job runs, and `self`
    // keeps the host alive until then. The app is tested inside the job, not here, because it can
    // be detached in between.
    DesktopApp::post([self = shared_from_this(), name = std::string(event), payload] {
        if (self->app_) self->app_->deliver_event(std::nullopt, name, payload);
    });
}

}  // namespace vorn::desktop
