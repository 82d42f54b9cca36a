/*
 * Runs the gateway's HTTP server: it builds the routes with their access checks, binds the
 * listener with port fallback, and starts and stops it. A request meets its group's head guard
 * first, which calls check_access; then a handler answers, or a 503 when the proxy paths were not
 * installed. Start, stop and the listener-failure report share the control record, which holds the
 * running flag, the bound port and the server. Whichever of stop and failure moves the server out
 * of that record shuts it down, then flushes usage once its connections have ended.
 */
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"

#include "gateway/log_target.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/http/explain.hpp"
#include "core/text/text.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/health_proof.hpp"
#include "gateway/server/usage_save.hpp"
#include "routing/clients/workspace_text.hpp"
#include "routing/settings/address.hpp"
#include "gateway/server/traffic_stats_schema.hpp"
#include "routing/records/provider_schema.hpp"
#include "routing/records/workspace_rules_schema.hpp"
#include "routing/records/strategy_box.hpp"
#include "routing/records/settings.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::gateway {

namespace {

using core::json::Value;
constexpr std::string_view listen_target = "vorn_lib::gateway_listen";

http::Response json_answer(const Value& v) { return http::Response::json(200, core::json::write_sorted(v)); }

// Log text for the candidate list: ports 9000 and 9001 give "[9000, 9001]", an empty list gives
// "[]".
std::string join_ports(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ports[i]);
    }
    return out + "]";
}

// A numeric socket address: an IPv4 literal, or an IPv6 literal in brackets.
bool numeric_address(std::string_view host) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return true;
    // The size test rules out "[]". For "[::1]" the inner three characters are parsed; a bare
    // "::1" is refused here, so callers pass the host through bracket_host first.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1;
    }
    return false;
}

// ---- information routes ----

asio::awaitable<http::Response> models_route(GatewayState state) {
    // The whole answer is built from this one snapshot, so a settings change during the request
    // cannot mix old and new providers.
    SettingsPtr settings = co_await settings_snapshot(state);
    std::set<std::string> seen;
    Value data = Value::array();
    auto add = [&](const std::string& id, std::string_view owner) {
        // The first entry with an id wins; a later strategy box whose id is already in `seen` is
        // dropped without an error.
        if (!seen.insert(id).second) return;
        Value m = Value::object();
        m.set("created", 0);
        m.set("id", id);
        m.set("object", "model");
        m.set("owned_by", owner);
        data.push(std::move(m));
    };
    // Providers come before strategy boxes and share the `seen` set with `add`.
    for (auto& entry : routing::enabled_model_entries(settings->providers, seen)) {
        // An id no configured provider answers for is listed, marked.
        const bool configured =
            std::any_of(settings->providers.begin(), settings->providers.end(), [&](const routing::ProviderConfig& p) {
                // One provider that meets all three conditions is enough; an enabled provider with
                // the right id that is not configured does not clear the mark.
                return p.enabled && routing::public_model_id(p) == entry.id &&
                       routing::settings::is_configured_provider(p);
            });
        if (!configured) entry.status = std::string(routing::settings::not_configured_mark);
        data.push(core::record::to_value(entry));
    }
    for (const auto& box : strategy_boxes_snapshot(state)) {
        if (!box.enabled) continue;
        // A box whose public id is blank after trimming cannot be addressed by a client, so it is
        // left out of the list.
        std::string id(core::text::trim(box.public_model_id));
        if (!id.empty()) add(id, "strategy");
    }
    Value out = Value::object();
    out.set("data", std::move(data));
    out.set("object", "list");
    co_return json_answer(out);
}

asio::awaitable<http::Response> health_route(GatewayState state, std::optional<std::string> nonce) {
    SettingsPtr settings = co_await settings_snapshot(state);
    // Copied out inside the read callback, so the proof below is computed from a string this
    // coroutine owns.
    std::string token = state->control.with_read([](const GatewayControl& c) { return c.instance_token; });
    auto active = active_model(*settings);
    Value out = Value::object();
    out.set("active_model", active ? Value(active->model_name) : Value(nullptr));
    // The HTTP status is 200 either way; a probe must read `ok`, which is false when no model is
    // active.
    out.set("ok", active.has_value());
    out.set("service", "VORN");
    http::Response answer = json_answer(out);
    // Only a nonce of sane size is answered: the proof is for a local probe, not a hashing service.
    if (nonce && !token.empty() && !nonce->empty() && nonce->size() <= 128)
        answer.headers.set(proof_answer_header, gateway_proof(token, *nonce));
    co_return answer;
}

asio::awaitable<http::Response> workspace_rules_route(GatewayState state) {
    SettingsPtr settings = co_await settings_snapshot(state);
    const auto& rules = settings->workspace_rules;
    // Both has_inject and inject_text come from this one optional, so they always agree: no text
    // means false and null.
    auto text = routing::workspace_inject_text(rules);
    Value out = Value::object();
    out.set("doc_habits", core::record::to_value(rules.doc_habits));
    out.set("enabled", rules.enabled);
    out.set("has_inject", text.has_value());
    out.set("inject_text", text ? Value(*text) : Value(nullptr));
    out.set("notify_enabled", rules.notify_enabled);
    co_return json_answer(out);
}

// Answers for a route whose proxy handler is empty, in the error shape that route's clients
// expect.
http::Response unavailable(bool anthropic) {
    constexpr std::string_view msg = "网关代理尚未就绪";
    return anthropic ? anthropic_error_response(503, msg) : gateway_error_response(503, msg);
}

constexpr std::string_view guesses_locked_message = "网关 API Key 错误次数过多，请稍后再试";

// The answer to a peer locked after too many wrong keys, in the route's shape.
http::Response guesses_locked(std::chrono::seconds retry_after, bool anthropic) {
    http::Response r = anthropic ? anthropic_error_response(429, guesses_locked_message)
                                 : gateway_error_response(429, guesses_locked_message);
    r.headers.add("retry-after", std::to_string(retry_after.count()));
    return r;
}

// Callers must look at `locked` before `verdict`: a locked peer also carries DenyKey, but is owed
// a 429 with a retry time instead of a 401.
struct AccessCheck {
    AccessVerdict verdict = AccessVerdict::DenyKey;
    std::optional<std::chrono::seconds> locked;  // the peer may not try before then
};

// The access decision of a request. A peer from another machine is held to its count of wrong
// keys, shared with its web logins: while locked it is refused whatever it presents; a key it
// presents that is refused counts; the gateway key let in clears its count (a client key does
// not, or a holder of one could guess the gateway key between its own requests). This
// machine's own requests never reach the count.
AccessCheck check_access(const GatewayState& state, const http::Request& req) {
    SettingsPtr settings = current_settings(state);
    // Held for the whole check, because `keys` below is a reference into what it points to.
    const auto keys_in_force = enabled_client_keys(state);
    const auto& keys = *keys_in_force;
    // The interface addresses are gathered only when LAN access is on; otherwise the decision gets
    // an empty list.
    auto locals = settings->allow_lan_access ? local_interface_addresses() : std::vector<std::string>{};
    // The key the request presents, read once for every check below.
    const auto presented = inbound_api_key(req.headers);
    // A peer without an address does not take this branch even if its loopback flag is set; it
    // goes through the counted path below.
    if (!req.peer.address.empty() && req.peer.loopback) {
        // The decision does not look at a loopback peer's address.
        const PeerInfo loopback{true, true, {}};
        return {decide_access(presented, req.headers, loopback, *settings, keys, locals), std::nullopt};
    }
    const PeerInfo peer = peer_info(req);
    KeyGuesses& guesses = state->key_guesses;
    // The lookup, the clearing and the counting below must all use this same name, or a lock would
    // not match the guesses that caused it.
    const std::string counted = KeyGuesses::counted_as(false, peer.address);
    // Looked up once: a peer without a record has no lock to check and no count to clear.
    const bool on_record = guesses.on_record(counted);
    if (on_record) {
        // Comes before decide_access, so a locked peer learns nothing about whether its key was
        // right. These refused tries do not raise the count either.
        if (auto wait = guesses.locked(counted, state->proxy.timing.steady_now())) return {AccessVerdict::DenyKey, *wait};
    }
    const auto verdict = decide_access(presented, req.headers, peer, *settings, keys, locals);
    if (verdict == AccessVerdict::Allow) {
        // Only the gateway key clears the record; an allowed client key leaves the count as it
        // was.
        if (on_record && presents_gateway_key(presented, *settings)) guesses.succeeded(counted);
    } else if (presented) {
        // Reached only when a key was presented and refused. A request without a key is no guess,
        // so a device that merely lacks one does not lock itself out.
        count_wrong_key(guesses, counted, state->proxy.timing.steady_now());
    }
    return {verdict, std::nullopt};
}

// The access check of the routes that do their own: 401 in the route's shape, or the 403 of a
// keyless web page; both logged and counted.
std::optional<http::Response> inbound_check(const GatewayState& state, const http::Request& req, std::string_view path,
                                            bool anthropic) {
    const auto checked = check_access(state, req);
    // Returns before record_denied, so tries during a lock add neither a warning nor a traffic
    // record here.
    if (checked.locked) return guesses_locked(*checked.locked, anthropic);
    const auto verdict = checked.verdict;
    // An empty optional lets the request go on to its handler; any response ends it at the guard.
    if (verdict == AccessVerdict::Allow) return std::nullopt;
    bool browser = verdict == AccessVerdict::DenyBrowser;
    record_denied(state, req.headers, path, browser ? "keyless browser request" : "invalid gateway api key");
    int status = browser ? 403 : 401;
    std::string_view message = browser ? browser_denied_message : denied_message;
    return anthropic ? anthropic_error_response(status, message) : gateway_error_response(status, message);
}

// Gives the form of path used in the records: "/v1/messages" becomes "v1/messages".
std::string trimmed_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

// The server of `self` ended without a stop (its listener failed for good): ERROR "gateway
// server error", the gateway no longer runs from now on, and once the server's connections
// have ended, the stop event as after a normal stop. Nothing changes when a stop or another
// start came first.
void server_ended(const GatewayState& state, const std::weak_ptr<http::Server>& self, std::string_view error) {
    core::log::error(log_target, "gateway server error", {{"error", error}});
    std::shared_ptr<http::Server> mine = self.lock();
    // Comparing and taking the server happen in one update, so this and stop_gateway_server cannot
    // both end up with it. An empty result means the control record no longer holds this server.
    std::shared_ptr<http::Server> server = state->control.update([&](GatewayControl& c) {
        if (!mine || c.server != mine) return std::shared_ptr<http::Server>{};
        c.running = false;
        c.bound_port = 0;
        return std::move(c.server);
    });
    if (!server) return;
    // The lambda captures nothing and takes its values as parameters, because these are copied
    // into the coroutine's frame. Captures would live in the temporary lambda object, which is
    // gone before the coroutine finishes.
    state->runtime.spawn([](GatewayState state, std::shared_ptr<http::Server> server) -> asio::awaitable<void> {
        server->stop(state->stop_grace);
        co_await server->wait_async();
        // Must follow the wait: requests still ending until then may record usage that this write
        // should include.
        co_await flush_usage(state);
        core::log::info(log_target, "VORN gateway stopped");
    }(state, std::move(server)));
}

}  // namespace

// The status appears in the body too: 503 gives
// {"error":{"code":503,"message":"…","type":"vorn_gateway_error"}}.
http::Response gateway_error_response(int status, std::string_view message) {
    Value err = Value::object();
    err.set("code", status);
    err.set("message", message);
    err.set("type", "vorn_gateway_error");
    Value body = Value::object();
    body.set("error", std::move(err));
    return http::Response::json(status, core::json::write_sorted(body));
}

// The shape Anthropic clients parse: an outer type "error" around the error object. The status is
// carried only by the HTTP response, not the body.
http::Response anthropic_error_response(int status, std::string_view message) {
    Value err = Value::object();
    err.set("message", message);
    err.set("type", "api_error");
    Value body = Value::object();
    body.set("error", std::move(err));
    body.set("type", "error");
    return http::Response::json(status, core::json::write_sorted(body));
}

// A request without a peer address yields `present` false, which tells the access decision that
// the peer is unknown.
PeerInfo peer_info(const http::Request& request) {
    PeerInfo p;
    p.present = !request.peer.address.empty();
    p.loopback = request.peer.loopback;
    p.address = request.peer.address;
    return p;
}

// Leaves one warning and one failed traffic record for a refused request. No provider was chosen
// at this point, so fixed texts stand in for the provider and model, and the latency stays unset.
void record_denied(const GatewayState& state, const core::http::Headers& headers, std::string_view path,
                   std::string_view reason) {
    // A user-agent with characters outside visible ASCII is recorded as empty, as for requests
    // that reach a provider.
    std::string ua(visible_ascii(headers.get_or("user-agent", "")) ? headers.get_or("user-agent", "") : "");
    std::string client = client_label(ua);
    core::log::warn(log_target, "inbound request denied",
                    {{"request_id", new_request_id()}, {"client", client}, {"path", path}, {"reason", reason}});
    record_traffic_request(state, TrafficRecord{ua, "网关", "-", std::string(path), std::nullopt, false, std::nullopt});
}

// Splits the routes into groups, because the error shape and the guard are set per group: a client
// must get errors it can parse, even for a refusal or a wrong method. The handlers capture `state`
// by value and so keep it alive as long as the router.
http::Router build_router(const GatewayState& state) {
    http::Router router;
    // Without installation every handler in `routes` is empty, and the proxy routes below answer
    // 503 instead of calling them.
    ProxyRoutes routes = state->proxy.install ? proxy_routes(state) : ProxyRoutes{};

    // Every access decision is taken on the head and the peer, before any body byte is read: a
    // refused request's body is never read.

    // Guarded group: the gateway-key layer runs before the handlers and before a 405.
    auto& guarded = router.group();
    guarded.error_body([](int status, std::string_view msg) { return gateway_error_response(status, msg); });
    guarded.head_guard([state](const http::Request& req) -> std::optional<http::Response> {
        const auto checked = check_access(state, req);
        if (checked.locked) return guesses_locked(*checked.locked, false);
        const auto verdict = checked.verdict;
        if (verdict == AccessVerdict::Allow) return std::nullopt;
        if (verdict == AccessVerdict::DenyBrowser) {
            record_denied(state, req.headers, trimmed_path(req.path), "keyless browser request");
            return gateway_error_response(403, browser_denied_message);
        }
        return gateway_error_response(401, denied_message);
    });
    guarded.route("GET", "/v1/models", [state](http::Request&) { return models_route(state); });
    guarded.route("GET", "/v1/_vorn/traffic", [state](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::json(200, core::record::write_json(traffic_view(state)));
    });
    guarded.route("GET", "/v1/_vorn/workspace-rules", [state](http::Request&) { return workspace_rules_route(state); });
    // The handler is copied into the lambda, since `routes` is a local that ends with this
    // function; the other proxy routes do the same.
    guarded.route("POST", "/v1/_vorn/notify", [notify = routes.notify](http::Request& req) -> asio::awaitable<http::Response> {
        if (notify) co_return co_await notify(req);
        co_return unavailable(false);
    });

    // Messages group: the Anthropic error shape.
    auto& messages = router.group();
    messages.error_body([](int status, std::string_view msg) { return anthropic_error_response(status, msg); });
    // The last argument selects the Anthropic shape for the 401, 403 and 429 answers, matching
    // this group's error body.
    messages.head_guard([state](const http::Request& req) {
        return inbound_check(state, req, trimmed_path(req.path), true);
    });
    if (routes.messages_body_failure) messages.body_failure(routes.messages_body_failure);
    messages.route("POST", "/v1/messages",
                   [handler = routes.messages](http::Request& req) -> asio::awaitable<http::Response> {
                       if (handler) co_return co_await handler(req);
                       co_return unavailable(true);
                   });
    messages.route("POST", "/v1/messages/count_tokens",
                   [handler = routes.count_tokens](http::Request& req) -> asio::awaitable<http::Response> {
                       if (handler) co_return co_await handler(req);
                       co_return unavailable(true);
                   });

    // Open group: health, open to every peer.
    auto& open = router.group();
    open.error_body([](int status, std::string_view msg) { return gateway_error_response(status, msg); });
    // This group sets no head guard, so a probe without a key gets an answer too.
    open.route("GET", "/health", [state](http::Request& req) {
        auto nonce = req.headers.get(proof_request_header);
        // Copied into a string that health_route takes by value, so its coroutine does not depend
        // on a view into the headers.
        return health_route(state, nonce ? std::optional<std::string>(*nonce) : std::nullopt);
    });

    // The catch-all of the OpenAI-compatible formats.
    auto& openai = router.group();
    openai.error_body([](int status, std::string_view msg) { return gateway_error_response(status, msg); });
    // The same check as for the messages group, but with refusals in the gateway's own error
    // shape.
    openai.head_guard([state](const http::Request& req) {
        return inbound_check(state, req, trimmed_path(req.path), false);
    });
    openai.catch_all([handler = routes.openai](http::Request& req) -> asio::awaitable<http::Response> {
        if (handler) co_return co_await handler(req);
        co_return unavailable(false);
    });
    router.error_body([](int status, std::string_view msg) { return gateway_error_response(status, msg); });
    return router;
}

// Brackets the host just as bind_with_fallback does, so a host accepted here also passes the
// address check there.
bool listen_host_valid(std::string_view host) { return numeric_address(http::bracket_host(host)); }

// Tries the candidate ports in order on one server object and returns at the first that binds. A
// failed port is logged and skipped; only when all have failed does the caller get an error.
std::expected<Bound, std::string> bind_with_fallback(const GatewayState& state, const AppConfig& settings) {
    std::string host = routing::settings::listen_host(settings);
    std::string bind_host = http::bracket_host(host);
    auto candidates = routing::settings::candidate_ports(settings);
    core::log::info(listen_target, "gateway bind started",
                    {{"host", host}, {"requested_port", settings.port}, {"candidates", join_ports(candidates)}});

    http::ServerOptions options;
    options.grace = state->stop_grace;
    options.limits = state->server_limits;
    options.cors = true;
    options.trace = [](const http::TraceEvent& e) {
        // A 502 is logged as an error, while a 404 or 401 stays at debug level.
        auto level = e.status >= 500 ? core::log::Level::Error : core::log::Level::Debug;
        core::log::event(level, core::log::kTraceLayerTarget, "request finished",
                         {{"method", e.method},
                          {"path", e.path},
                          {"status", e.status},
                          {"latency_us", static_cast<std::int64_t>(e.duration.count())},
                          {"completed", e.completed}});
    };
    options.accept_fault = state->accept_fault;
    options.peer_override = state->peer_override;
    // The server is known to its own failure report once it is made (before it can fail).
    auto self = std::make_shared<std::weak_ptr<http::Server>>();
    // Set before the server exists, hence the shared slot that is filled just below. The slot
    // holds a weak pointer, because a shared one would let the server keep itself alive through
    // its own callback.
    options.on_failure = [state, self](std::string_view error) { server_ended(state, *self, error); };
    auto server = std::make_shared<http::Server>(state->runtime, build_router(state), options);
    *self = server;

    // The refusal names the port asked for (the first candidate), then the fallbacks tried.
    std::string first_error;
    std::vector<std::uint16_t> also_tried;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::uint16_t port = candidates[i];
        // Does not depend on the port, so a bad host ends the search at the first candidate. It
        // stands inside the loop because its message names a port.
        if (!numeric_address(bind_host))
            return std::unexpected("监听地址无效 " + host + ":" + std::to_string(port) + " — invalid socket address syntax");
        auto bound = server->start(bind_host, port);
        if (!bound) {
            const std::string error = http::explain_listen_error(bound.error());
            // With candidates 9000, 9001 and 9002 all failing, first_error explains 9000, and
            // also_tried holds 9001 and 9002 for the closing message.
            if (i == 0) first_error = error;
            else also_tried.push_back(port);
            core::log::warn(listen_target, "bind failed, trying next candidate",
                            {{"host", host}, {"port", port}, {"candidate_index", i}, {"error", error}});
            continue;
        }
        core::log::info(listen_target, "gateway listener bound",
                        {{"host", host}, {"port", *bound}, {"requested_port", settings.port}, {"candidate_index", i}});
        // Compared with the port in the settings, not with the loop index, so the warning appears
        // exactly when clients must use another port than the configured one.
        if (*bound != settings.port)
            core::log::warn(listen_target, "port fallback: bound alternate port",
                            {{"host", host}, {"requested", settings.port}, {"bound", *bound}});
        return Bound{server, *bound, bind_host};
    }
    // With no candidates the loop never ran and first_error is empty, so this case needs its own
    // message.
    if (candidates.empty()) return std::unexpected("没有可用的监听端口，请检查 port_fallback_ports 配置");
    if (also_tried.empty()) return std::unexpected(first_error);
    std::string tried;
    // The separator goes before every port but the first: 9001 and 9002 become "9001、9002".
    for (std::size_t i = 0; i < also_tried.size(); ++i) tried += (i ? "、" : "") + std::to_string(also_tried[i]);
    return std::unexpected(first_error + "（备用端口 " + tried + " 也无法监听）");
}

// Starting twice is harmless: a second call binds nothing and returns the current base URL. On a
// bind failure the control record and the settings stay as they were.
asio::awaitable<core::Result<std::string>> start_gateway_server(GatewayState state) {
    // Awaited before the lock is taken; from there on the function does not suspend, so the lock
    // is released on the thread that took it.
    SettingsPtr settings = co_await settings_snapshot(state);
    GatewayShared& s = *state;
    // Keeps starts and stops apart, so two starts cannot both see `running` false and bind two
    // listeners.
    std::unique_lock lock(s.start_lock);
    if (s.control.with_read([](const GatewayControl& c) { return c.running; }))
        co_return routing::settings::client_base_url(*s.settings.current.load());
    auto bound = bind_with_fallback(state, *settings);
    if (!bound) co_return core::fail(bound.error());
    // Set in one update, so a reader never sees `running` true with the old port or without a
    // server.
    s.control.update([&](GatewayControl& c) {
        c.running = true;
        c.bound_port = bound->port;
        c.server = bound->server;
        ++c.server_generation;
    });
    AppConfig current = *s.settings.current.load();
    // The current settings take the port really bound, so the URL returned below is reachable
    // after a fallback: asked for 9000 and bound to 9001, it names 9001.
    current.port = bound->port;
    s.settings.current.store(std::move(current));
    core::log::info(log_target, "VORN gateway started", {{"bound_addr", bound->host + ":" + std::to_string(bound->port)}});
    co_return routing::settings::client_base_url(*s.settings.current.load());
}

// May be called when nothing runs: there is then no server to wait for and no stop line in the
// log, but usage is still flushed.
asio::awaitable<void> stop_gateway_server(GatewayState state) {
    GatewayShared& s = *state;
    std::shared_ptr<http::Server> server;
    {
        // Held only to the end of this block. The wait below suspends, and a coroutine may resume
        // on another thread, which must not unlock a mutex it did not lock.
        std::unique_lock lock(s.start_lock);
        // Moving the server out leaves the control record empty, which is how a late server_ended
        // notices that a stop came first.
        server = s.control.update([](GatewayControl& c) {
            c.running = false;
            c.bound_port = 0;
            return std::move(c.server);
        });
        // Called while the lock is still held, so a start waiting for the lock goes on only after
        // the old server has been told to stop.
        if (server) server->stop(s.stop_grace);
    }
    if (server) co_await server->wait_async();
    // Usage recorded by the requests that just ended is written now, not a cycle later.
    co_await flush_usage(state);
    if (server) core::log::info(log_target, "VORN gateway stopped");
}

// Reports the flag in the control record and does not probe the listener; the flag is already
// false while a stopping server still finishes its connections.
bool gateway_server_running(const GatewayState& state) {
    return state->control.with_read([](const GatewayControl& c) { return c.running; });
}

}  // namespace vorn::gateway
