#include "webui/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "commands/web_login.hpp"
#include "webui/bodies.hpp"
#include "webui/dispatcher.hpp"
#include "webui/front_end.hpp"
#include "webui/session_secrets.hpp"
#include "webui/session_token.hpp"

namespace vorn::webui {

namespace http = core::http;
using core::json::Value;

struct WebUiServer::Shared : std::enable_shared_from_this<WebUiServer::Shared> {
    core::Runtime* runtime = nullptr;
    std::shared_ptr<http::Server> server;
    std::string address;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable ended_signal;
    bool stop_sent = false;
    bool ended = false;

    void mark_ended() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_signal.notify_all();
    }

    static asio::awaitable<void> keep_until_ended(std::shared_ptr<http::Server> server, std::shared_ptr<Shared> self) {
        co_await server->wait_async();
        server.reset();
        self->mark_ended();
    }

    void stop() {
        std::shared_ptr<http::Server> kept;
        {
            std::lock_guard lock(mutex);
            if (stop_sent) return;
            stop_sent = true;
            kept = std::move(server);
        }
        if (!kept) return;
        kept->stop();  // the listener is closed on return
        if (!runtime->running()) {
            kept.reset();
            mark_ended();
            return;
        }
        // The core server cuts its connections when destroyed: keep it until they have ended.
        runtime->spawn(keep_until_ended(std::move(kept), shared_from_this()));
    }
};

namespace {

// The state the routes share.
struct Context {
    commands::AppRuntime runtime;
    std::string secret;
    WebDispatcher dispatcher;
    const FrontEndTree* front_end = nullptr;
    const core::time::Clock* clock = nullptr;
    std::function<http::Peer(const http::Request&)> peer;

    [[nodiscard]] http::Peer peer_of(const http::Request& request) const { return peer ? peer(request) : request.peer; }
};

http::Response json_answer(int status, std::string body) { return http::Response::json(status, std::move(body)); }

// The error answers of the web routes: plain text, as the body reader writes its refusals.
http::Response error_answer(int status, std::string_view message) {
    if (status == 413) return body_refusal(413, "Failed to buffer the request body: length limit exceeded");
    if (status == 405) {
        http::Response r;
        r.status = 405;
        return r;
    }
    return body_refusal(status, std::string(message));
}

// A command's outcome handed from its own task to the route that waits for it.
struct Pending {
    std::mutex mutex;
    std::optional<CommandResult> result;
    std::shared_ptr<asio::steady_timer> wake;
};

asio::awaitable<void> run_command(std::shared_ptr<Pending> pending, WebDispatcher dispatcher,
                                  commands::AppRuntime runtime, std::string name, Value args, http::Peer peer) {
    CommandResult result;
    try {
        auto task = dispatcher(std::move(runtime), std::move(name), std::move(args), std::move(peer));
        result = co_await std::move(task);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    std::shared_ptr<asio::steady_timer> wake;
    {
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        wake = pending->wake;
    }
    asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

// Runs the command as its own task on the runtime and waits for its outcome; when the waiting
// route is cancelled (its client left) the command goes on to its end.
asio::awaitable<CommandResult> run_as_own_task(const Context& ctx, std::string name, Value args, http::Peer peer) {
    auto pending = std::make_shared<Pending>();
    auto executor = co_await asio::this_coro::executor;
    pending->wake = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
    ctx.runtime.runtime().spawn(
        run_command(pending, ctx.dispatcher, ctx.runtime, std::move(name), std::move(args), std::move(peer)));
    for (;;) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->result) co_return std::move(*pending->result);
        }
        boost::system::error_code ec;
        co_await pending->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<http::Response> health(http::Request&) {
    co_return json_answer(200, R"({"ok":true,"service":"VORN WebUI"})");
}

// Bytes 0x00-0x08, 0x0A-0x1F and 0x7F: a key holding one counts as not presented.
bool has_control_byte(std::string_view key) {
    for (char c : key) {
        auto b = static_cast<unsigned char>(c);
        if ((b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F) return true;
    }
    return false;
}

// The answer to a peer locked out after too many failed logins.
http::Response locked_answer(std::chrono::seconds retry_after) {
    http::Response r = json_answer(429, R"({"error":"too many failed logins"})");
    r.headers.add("retry-after", std::to_string(retry_after.count()));
    return r;
}

asio::awaitable<http::Response> login(const Context& ctx, http::Request& request) {
    auto body = read_login_request(request);
    if (!body) co_return std::move(body.error());
    routing::AppConfig config = ctx.runtime.config_copy();
    http::Peer peer = ctx.peer_of(request);
    // The key is judged like a gateway request's, with the connection's peer and the
    // request's Host and Origin (a keyless login passes only from a loopback page), and the
    // peer's failures counted with its wrong keys on the gateway's port. The tried key is never
    // logged.
    http::Headers headers;
    if (!has_control_byte(body->key)) headers.add("x-api-key", body->key);
    if (auto host = request.headers.get("host")) headers.add("host", *host);
    if (auto origin = request.headers.get("origin")) headers.add("origin", *origin);
    const commands::WebLoginVerdict verdict = commands::judge_web_login(ctx.runtime, config, headers, peer);
    using Kind = commands::WebLoginVerdict::Kind;
    if (verdict.kind == Kind::Locked) co_return locked_answer(verdict.retry_after);
    if (verdict.kind == Kind::Refused) {
        if (verdict.failures) {
            core::log::warn(webui_log_target, "WebUI login refused",
                            {{"peer", peer.address}, {"failures", static_cast<std::uint64_t>(*verdict.failures)}});
        } else {
            core::log::warn(webui_log_target, "WebUI login refused", {{"peer", peer.address}});
        }
        co_return json_answer(401, R"({"error":"invalid key"})");
    }
    SessionToken token = issue_session_token(ctx.secret, config, *ctx.clock);
    Value answer = Value::object();
    answer.set("expires_in", token.expires_in);
    answer.set("token", std::move(token.token));
    co_return json_answer(200, core::json::write(answer));
}

asio::awaitable<http::Response> invoke(const Context& ctx, http::Request& request) {
    auto body = read_invoke_request(request);
    if (!body) co_return std::move(body.error());
    routing::AppConfig config = ctx.runtime.config_copy();
    auto token = bearer_token(request.headers);
    if (!token || !verify_session_token(*token, ctx.secret, config, *ctx.clock))
        co_return json_answer(401, R"({"error":"unauthorized","ok":false})");
    http::Peer peer = ctx.peer_of(request);
    // Another machine sees this machine's own keys only masked, whatever the command (the
    // keys before it ran and after, for a command that changes them).
    std::vector<std::string> secrets;
    if (!peer.loopback) secrets = gateway_secrets(ctx.runtime);
    auto task = run_as_own_task(ctx, std::move(body->cmd), std::move(body->args), peer);
    CommandResult outcome = co_await std::move(task);
    if (!peer.loopback) {
        secrets = merge_secrets(std::move(secrets), gateway_secrets(ctx.runtime));
        if (outcome)
            mask_secrets(*outcome, secrets);
        else
            outcome = std::unexpected(mask_secrets(std::move(outcome.error()), secrets));
    }
    co_return json_answer(200, invoke_response_text(std::move(outcome)));
}

http::Router web_router(std::shared_ptr<const Context> ctx) {
    http::Router router;
    router.error_body(error_answer);
    auto& api = router.group();
    api.error_body(error_answer);
    api.route("GET", "/api/health", health);
    api.route("POST", "/api/login", [ctx](http::Request& r) { return login(*ctx, r); });
    api.route("POST", "/api/invoke", [ctx](http::Request& r) { return invoke(*ctx, r); });
    auto& files = router.group();
    files.error_body(error_answer);
    files.catch_all([ctx](http::Request& r) -> asio::awaitable<http::Response> {
        co_return serve_front_end_file(*ctx->front_end, r.path);
    });
    return router;
}

}  // namespace

WebUiServer::WebUiServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
WebUiServer::WebUiServer(WebUiServer&&) noexcept = default;
WebUiServer& WebUiServer::operator=(WebUiServer&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}
WebUiServer::~WebUiServer() {
    if (shared_) shared_->stop();
}

const std::string& WebUiServer::address() const { return shared_->address; }
std::uint16_t WebUiServer::port() const { return shared_->port; }
std::string WebUiServer::bound() const { return shared_->address + ":" + std::to_string(shared_->port); }

void WebUiServer::stop() {
    if (shared_) shared_->stop();
}

bool WebUiServer::wait_for(std::chrono::milliseconds timeout) {
    if (!shared_) return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->ended_signal.wait_for(lock, timeout, [&] { return shared_->ended; });
}

asio::awaitable<core::Result<WebUiServer>> start_web_ui(commands::AppRuntime runtime, std::uint16_t port,
                                                        WebUiOptions options) {
    if (port == 0) co_return core::fail("WebUI 端口不能为 0");
    const bool lan = runtime.config_copy().allow_lan_access;
    const std::string address = lan ? "0.0.0.0" : "127.0.0.1";

    std::filesystem::path config_dir = runtime.config_dir;
    auto load = [&config_dir] { return load_token_secret(config_dir); };
    auto secret = co_await runtime.runtime().run_blocking(load);
    if (!secret) co_return core::fail(secret.error());

    auto ctx = std::make_shared<Context>();
    ctx->runtime = runtime;
    ctx->secret = std::move(*secret);
    ctx->dispatcher = options.dispatcher ? std::move(options.dispatcher) : web_command_table(options.commands);
    ctx->front_end = options.front_end ? options.front_end : &embedded_front_end();
    ctx->clock = options.clock ? options.clock : &core::time::system_clock();
    ctx->peer = std::move(options.peer);

    http::ServerOptions server_options = std::move(options.server);
    server_options.body_limit = body_size_limit;
    server_options.cors = false;
    // The listener failing for good ends the serving: said once in the log.
    auto on_failure = std::move(server_options.on_failure);
    server_options.on_failure = [on_failure](std::string_view error) {
        core::log::error(webui_log_target, "WebUI server error", {{"error", std::string(error)}});
        if (on_failure) on_failure(error);
    };
    auto server = std::make_shared<http::Server>(runtime.runtime(), web_router(ctx), std::move(server_options));
    auto bound = server->start(address, port);
    if (!bound)
        co_return core::fail("WebUI 端口 " + std::to_string(port) + " 绑定失败：" + bound.error().text() +
                             "（可用 --webui-port 更换）");

    auto shared = std::make_shared<WebUiServer::Shared>();
    shared->runtime = &runtime.runtime();
    shared->server = std::move(server);
    shared->address = address;
    shared->port = *bound;
    WebUiServer handle(std::move(shared));
    core::log::info(webui_log_target, "VORN WebUI started", {{"bound", handle.bound()}});
    co_return handle;
}

asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui_handle(commands::AppRuntime runtime,
                                                                         std::uint16_t port,
                                                                         const commands::CommandRegistry& commands) {
    WebUiOptions options;
    options.commands = &commands;
    auto started = co_await start_web_ui(std::move(runtime), port, std::move(options));
    if (!started) co_return core::fail(std::move(started.error()));
    auto server = std::make_shared<WebUiServer>(std::move(*started));
    std::string address = server->bound();
    co_return commands::WebUiHandle(std::move(address), [server] { server->stop(); });
}

}  // namespace vorn::webui
