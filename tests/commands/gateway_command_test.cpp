// The gateway commands as a page calls them: start (in this process, on a fallback port, an
// already running `vorn-cli serve`, the background program), stop (every gateway of this
// folder but the caller), the status view and the local model list; and the operations the
// other subsystems share (ensure_gateway_running, clients_env_status).

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/command_fixture.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "core/blocking_guard.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/health_probe.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view provider_key = "sk-provider-secret-51c0e2aa";

std::string url_of(std::uint16_t port) { return "\"http://127.0.0.1:" + std::to_string(port) + "\""; }

void with_provider(routing::AppConfig& cfg, const std::string& base_url) {
    routing::ProviderConfig p;
    p.id = "p1";
    p.name = "Prov";
    p.provider = "custom";
    p.base_url = base_url;
    p.api_key = std::string(provider_key);
    p.model_name = "up-model";
    p.enabled = true;
    p.tool_text_retry_enabled = false;
    cfg.providers = {p};
    cfg.active_provider_id = "p1";
    cfg.failover_enabled = false;
    cfg.workspace_rules.enabled = false;
}

// Real health checks, but the listed ports never answer (a gateway that is up and does not
// serve).
void fail_health_on(commands::AppRuntime& app, std::vector<std::uint16_t> ports) {
    auto client = app.gateway->upstream.http_client;
    app.shared->commands.health_check = [client, ports](std::string host, std::uint16_t port) -> asio::awaitable<bool> {
        for (auto p : ports)
            if (p == port) co_return false;
        co_return co_await gateway::health_check(*client, std::move(host), port);
    };
}

bool answers(CommandFixture& f, std::uint16_t port) {
    core::http::Client client(f.runtime);
    return f.runtime.block_on(gateway::health_check(client, "127.0.0.1", port));
}

bool pid_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && core::process::is_alive(pid); }

// ---- start ----

TEST(StartGateway, AFreePortIsServedHere) {
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        const std::uint16_t port = free_port();
        CommandFixture f([&](routing::AppConfig& c) {
            c.host = host;
            c.port = port;
        });
        EXPECT_EQ(f.answer("start_gateway"), url_of(port)) << host;
        EXPECT_TRUE(gateway::gateway_server_running(f.app.gateway)) << host;
        EXPECT_TRUE(answers(f, port)) << host;
    }
}

TEST(StartGateway, AHeldPortFallsBackAndTheClientsFollow) {
    PortHolder held;
    const std::uint16_t fallback = free_port();
    std::mutex m;
    std::vector<std::uint16_t> refreshed;
    commands::RuntimeOptions options = quick_options();
    options.hooks.refresh_takeover = [&](const fs::path&, const routing::AppConfig& eff) -> core::Status {
        std::lock_guard lock(m);
        refreshed.push_back(eff.port);
        return core::ok();
    };
    CommandFixture f(
        [&](routing::AppConfig& c) {
            c.port = held.port();
            c.port_fallback_enabled = true;
            c.port_fallback_ports = {fallback};
        },
        options);
    // The holder accepts connections but never answers: its probes time out at once here.
    fail_health_on(f.app, {held.port()});

    EXPECT_EQ(f.answer("start_gateway"), url_of(fallback));
    auto status = parsed(f.answer("get_status"));
    EXPECT_EQ(member(status, "running"), "true");
    EXPECT_EQ(member(status, "preferred_port"), std::to_string(held.port()));
    EXPECT_EQ(member(status, "listen_port"), std::to_string(fallback));
    std::lock_guard lock(m);
    ASSERT_FALSE(refreshed.empty());
    EXPECT_EQ(refreshed.back(), fallback);
}

TEST(StartGateway, NoPortBindsAnswersTheListenersError) {
    PortHolder held;
    CommandFixture f([&](routing::AppConfig& c) { c.port = held.port(); });
    fail_health_on(f.app, {held.port()});
    auto out = f.invoke("start_gateway");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().rfind("启动网关失败：", 0), 0u) << out.error();
    EXPECT_GT(out.error().size(), std::string_view("启动网关失败：").size()) << out.error();
    EXPECT_NE(out.error(), commands::health_check_failed_text);
    EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));
}

TEST(StartGateway, AServeAlreadyOnThePortIsAnsweredAndNothingStarts) {
    const std::uint16_t port = free_port();
    CommandFixture f([&](routing::AppConfig& c) { c.port = port; });
    Spawned spawned;
    spawned.start({cli_program().string(), "serve"}, f.app.config_dir);
    ASSERT_TRUE(eventually([&] { return answers(f, port); }));

    EXPECT_EQ(f.answer("start_gateway"), url_of(port));
    EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));
    EXPECT_FALSE(fs::exists(f.app.config_dir / "gateway.pid"));
}

TEST(StartGateway, TwoAtOnceShareOneListener) {
    const std::uint16_t port = free_port();
    CommandFixture f([&](routing::AppConfig& c) { c.port = port; });
    commands::CommandCall call{f.app, nullptr};
    std::atomic<int> done{0};
    std::mutex m;
    std::vector<std::string> answers_seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(commands::start_command(f.registry, call, "start_gateway", core::json::Value(),
                                            [&](commands::CommandOutcome out) {
                                                std::lock_guard lock(m);
                                                answers_seen.push_back(out ? core::json::write(*out) : "error: " + out.error());
                                                ++done;
                                            }));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
    std::lock_guard lock(m);
    EXPECT_EQ(answers_seen, (std::vector<std::string>{url_of(port), url_of(port)}));
    EXPECT_EQ(f.app.gateway->control.read().bound_port, port);
    EXPECT_FALSE(fs::exists(f.app.config_dir / "gateway.pid"));
}

TEST(StartGateway, AnInProcessGatewayThatDoesNotAnswerHandsOverToServe) {
    const std::uint16_t port = free_port();
    const std::uint16_t fallback = free_port();
    commands::RuntimeOptions options = quick_options();
    options.daemon.program = cli_program();
    CommandFixture f(
        [&](routing::AppConfig& c) {
            c.port = port;
            c.port_fallback_enabled = true;
            c.port_fallback_ports = {fallback};
        },
        options);
    // The in-process server never answers; serve, which holds the folder's gateway lock too,
    // can start only once that server has stopped.
    auto client = f.app.gateway->upstream.http_client;
    gateway::GatewayState in_process = f.app.gateway;
    f.app.shared->commands.health_check = [client, in_process, port](std::string host,
                                                                     std::uint16_t p) -> asio::awaitable<bool> {
        if (p == port && gateway::gateway_server_running(in_process)) co_return false;
        co_return co_await gateway::health_check(*client, std::move(host), p);
    };

    EXPECT_EQ(f.answer("start_gateway"), url_of(port));
    EXPECT_FALSE(commands::gateway_running(f.app));
    auto pid = commands::gateway_daemon_pid(f.app.config_dir, f.app.shared->daemon);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(commands::is_gateway_process(*pid, cli_program()));
    EXPECT_TRUE(answers(f, port));
    EXPECT_FALSE(answers(f, fallback));
}

TEST(StartGateway, NothingAnsweringIsTheHealthText) {
    const std::uint16_t port = free_port();
    commands::RuntimeOptions options = quick_options();
    options.commands.health_attempts = 2;
    options.commands.background_health_attempts = 2;
    options.commands.background_health_pause = std::chrono::milliseconds(50);
    options.commands.health_check = [](std::string, std::uint16_t) -> asio::awaitable<bool> { co_return false; };
    CommandFixture f([&](routing::AppConfig& c) { c.port = port; }, options);
    EXPECT_EQ(f.answer("start_gateway"), "error: " + std::string(commands::health_check_failed_text));
}

// ---- stop ----

TEST(StopGateway, EveryGatewayOfThisFolderEndsButTheCaller) {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 5; ++i) ports.push_back(free_port());
    // The stray gateways are the serve stand-in (they hold no folder lock).
    CommandFixture f(ports_in_order(ports), stray_serve_options());
    ASSERT_EQ(f.answer("start_gateway"), url_of(ports[0]));
    ASSERT_TRUE(f.runtime.block_on(commands::launch_background_gateway(f.app)).has_value());
    auto daemon = commands::gateway_daemon_pid(f.app.config_dir, f.app.shared->daemon);
    ASSERT_TRUE(daemon.has_value());

    Spawned spawned;
    spawned.adopt(*daemon);
    const pid_t by_hand = spawned.start({serve_stub_program().string(), "serve"}, f.app.config_dir);
    const pid_t caller = spawned.start({serve_stub_program().string(), "serve"}, f.app.config_dir);
    f.app.shared->commands.sweep_caller_pid = caller;

    // Left alone: a serve of another folder, and another program under the same name.
    TempHome other;
    const std::uint16_t other_port = free_port();
    write_config(other.config_dir(), [&](routing::AppConfig& c) { c.port = other_port; });
    const pid_t foreign = spawned.start({serve_stub_program().string(), "serve"}, other.config_dir());
    const fs::path fake_dir = other.path() / "bin";
    fs::create_directories(fake_dir);
    fs::copy_file("/bin/sleep", fake_dir / "vorn-serve-stub");
    const pid_t sleeper = spawned.start({(fake_dir / "vorn-serve-stub").string(), "30"}, f.app.config_dir);

    // Each serve is up (bound on one of the ports) before the stop.
    ASSERT_TRUE(eventually([&] {
        int up = 0;
        for (auto p : ports) up += answers(f, p) ? 1 : 0;
        return up == 4 && answers(f, other_port);
    }));

    // The answer names each gateway the stop ended.
    const std::string said = f.answer("stop_gateway");
    EXPECT_TRUE(said.starts_with("\"已停止：本程序内的网关（http://127.0.0.1:" + std::to_string(ports[0]) + "）、后台网关（进程 " +
                                 std::to_string(*daemon) + "）"))
        << said;
    EXPECT_NE(said.find("vorn-cli serve（进程 " + std::to_string(by_hand) + "，"), std::string::npos) << said;
    EXPECT_EQ(said.find(std::to_string(caller)), std::string::npos) << said;
    EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));
    EXPECT_FALSE(fs::exists(f.app.config_dir / "gateway.pid"));
    EXPECT_TRUE(eventually([&] { return !pid_alive(*daemon) && !pid_alive(by_hand); }));
    EXPECT_TRUE(pid_alive(caller));
    EXPECT_TRUE(pid_alive(foreign));
    EXPECT_TRUE(pid_alive(sleeper));
}

TEST(StopGateway, APidFileThatIsNoProcessIdIsRemovedAndNothingSignalled) {
    CommandFixture f;
    Spawned spawned;
    const pid_t bystander = spawned.start({"/bin/sleep", "30"}, f.app.config_dir);
    ASSERT_TRUE(core::fs::write_atomic(f.app.config_dir / "gateway.pid", "abc").has_value());
    ASSERT_EQ(f.answer("stop_gateway"), "\"没有正在运行的网关\"");
    EXPECT_FALSE(fs::exists(f.app.config_dir / "gateway.pid"));
    EXPECT_TRUE(pid_alive(bystander));
}

// ---- status ----

TEST(GetStatus, StoppedShowsThisProcesssTraffic) {
    const std::uint16_t port = free_port();
    CommandFixture f([&](routing::AppConfig& c) {
        c.port = port;
        with_provider(c, "http://127.0.0.1:9/v1");
    });
    const std::string text = f.answer("get_status");
    auto status = parsed(text);
    ASSERT_EQ(status.as_object().size(), 24u) << text;
    EXPECT_EQ(member(status, "running"), "false");
    EXPECT_EQ(member(status, "listen_port"), std::to_string(port));
    EXPECT_EQ(member(*status.find("traffic"), "total_requests"), "0");
    EXPECT_EQ(member(status, "active_provider_id"), "\"p1\"");
    EXPECT_EQ(text.find(provider_key), std::string::npos);
}

TEST(GetStatus, ABackgroundGatewaysTrafficWithItsKey) {
    FakeUpstream upstream;
    const std::uint16_t port = free_port();
    commands::RuntimeOptions options = quick_options();
    options.daemon.program = cli_program();
    CommandFixture f(
        [&](routing::AppConfig& c) {
            c.port = port;
            c.allow_lan_access = true;
            c.gateway_client_api_key = "vorn-status-key-0123456789abcdef";
            with_provider(c, upstream.origin() + "/v1");
        },
        options);
    ASSERT_TRUE(f.runtime.block_on(commands::launch_background_gateway(f.app)).has_value());
    ASSERT_TRUE(eventually([&] { return answers(f, port); }));

    upstream.push(ScriptedResponse::json(
        200, R"({"id":"c1","object":"chat.completion","model":"up-model","choices":[{"index":0,"finish_reason":"stop",)"
             R"("message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})"));
    core::http::Client client(f.runtime);
    core::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    req.headers.add("content-type", "application/json");
    req.headers.add("Authorization", "Bearer vorn-status-key-0123456789abcdef");
    req.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    auto chat = f.runtime.block_on(client.fetch(std::move(req)));
    ASSERT_TRUE(chat.has_value());
    ASSERT_EQ(chat->status(), 200) << chat->body;

    const std::string text = f.answer("get_status");
    auto status = parsed(text);
    EXPECT_EQ(member(status, "running"), "true");
    EXPECT_EQ(member(status, "listen_port"), std::to_string(port));
    EXPECT_EQ(member(*status.find("traffic"), "total_requests"), "1");
    EXPECT_EQ(member(status, "last_proxy_provider"), "\"Prov\"");
    EXPECT_NE(member(status, "last_proxy_path").find("v1/chat/completions"), std::string::npos);
    EXPECT_NE(member(status, "last_proxy_at"), "null");
    EXPECT_EQ(member(status, "last_proxy_mode"), "null");
    EXPECT_EQ(text.find(provider_key), std::string::npos);
}

TEST(GetStatus, AStandInWithoutAWholeTrafficViewShowsLocalTraffic) {
    for (const auto& traffic : {ScriptedResponse::text(500, "boom"), ScriptedResponse::json(200, "{}")}) {
        FakeUpstream stand_in;
        stand_in.push(ScriptedResponse::text(200, "ok").for_path("/health").repeating());
        auto t = traffic;
        stand_in.push(t.for_path("/v1/_vorn/traffic"));
        CommandFixture f([&](routing::AppConfig& c) { c.port = stand_in.port(); });
        trust_stand_in_gateway(f.app);
        // Something this process counted, to tell its own traffic from the stand-in's.
        gateway::TrafficRecord record;
        record.path = "/v1/chat/completions";
        record.success = true;
        gateway::record_traffic_request(f.app.gateway, record);
        auto status = parsed(f.answer("get_status"));
        EXPECT_EQ(member(status, "running"), "true") << traffic.body;
        EXPECT_EQ(member(*status.find("traffic"), "total_requests"), "1") << traffic.body;
    }
}

TEST(GetStatus, NoEnabledProviderLeavesTheActiveMembersNull) {
    CommandFixture f([&](routing::AppConfig& c) { with_provider(c, "http://127.0.0.1:9/v1"); });
    // The free channel comes with every configuration: switched off too.
    ASSERT_TRUE(f.runtime.block_on(commands::update_settings(f.app, [](routing::AppConfig& c) {
        for (auto& p : c.providers) p.enabled = false;
    })).has_value());
    auto status = parsed(f.answer("get_status"));
    for (const char* key : {"public_model_id", "active_model", "active_provider", "active_provider_id"})
        EXPECT_EQ(member(status, key), "null") << key;
}

// ---- the local model list ----

TEST(FetchLocalModels, AnswersAndFailures) {
    struct Case {
        const char* name;
        std::string key;
        std::optional<ScriptedResponse> answer;  // nothing: no gateway listening
        std::string expected_status;
        std::string expected_ok;
        std::string error_prefix;
        bool bearer;
        bool warn;
    };
    const std::vector<Case> cases = {
        {"blank key", "   ", ScriptedResponse::json(200, R"({"data":[{"id":"a"},{"id":"b"}]})"), "200", "true", "", false,
         false},
        {"401", "k-1", ScriptedResponse::text(401, "no"), "401", "false", "鉴权失败 (401)：API Key 无效或未授权", true, true},
        {"not json", "k-1", ScriptedResponse::text(200, "x"), "200", "false", "响应不是合法 JSON：", true, false},
        {"nothing listening", "k-1", std::nullopt, "null", "false", "", true, false},
    };
    for (const auto& c : cases) {
        FakeUpstream gateway_stand_in;
        if (c.answer) gateway_stand_in.push(*c.answer);
        const std::uint16_t port = c.answer ? gateway_stand_in.port() : free_port();
        if (!c.answer) gateway_stand_in.stop();
        CommandFixture f([&](routing::AppConfig& cfg) {
            cfg.port = port;
            cfg.gateway_client_api_key = c.key;
        });
        // The stand-in counts as this folder's gateway (its one answer is for the model list).
        f.app.shared->commands.health_check = [](std::string, std::uint16_t) -> asio::awaitable<bool> { co_return true; };
        core::log::CaptureSink logs;
        auto result = parsed(f.answer("fetch_local_models"));
        EXPECT_EQ(member(result, "status"), c.expected_status) << c.name;
        EXPECT_EQ(member(result, "ok"), c.expected_ok) << c.name;
        if (c.error_prefix.empty() && c.expected_ok == "true") {
            EXPECT_EQ(member(result, "modelIds"), R"(["a","b"])") << c.name;
        } else if (!c.error_prefix.empty()) {
            const auto* err = result.find("error");
            ASSERT_TRUE(err && err->is_string()) << c.name;
            EXPECT_EQ(err->as_string().rfind(c.error_prefix, 0), 0u) << c.name << ": " << err->as_string();
        } else {
            EXPECT_NE(member(result, "error"), "null") << c.name;
        }
        if (c.answer) {
            auto req = gateway_stand_in.last_request();
            ASSERT_TRUE(req.has_value()) << c.name;
            EXPECT_EQ(req->path, "/v1/models") << c.name;
            EXPECT_EQ(req->headers.get("authorization").has_value(), c.bearer) << c.name;
            if (c.bearer) {
                EXPECT_EQ(*req->headers.get("authorization"), "Bearer " + c.key) << c.name;
            }
        }
        EXPECT_EQ(logs.find(core::log::Level::Warn, "fetch_local_models http error").size(), c.warn ? 1u : 0u) << c.name;
    }
}

// ---- the shared operations ----

TEST(EnsureGatewayRunning, OffOnAndAFailedPortSearch) {
    {
        CommandFixture f([&](routing::AppConfig& c) { c.port = free_port(); });
        auto off = f.runtime.block_on(commands::ensure_gateway_running(f.app, false));
        ASSERT_FALSE(off.has_value());
        EXPECT_EQ(off.error().message, commands::gateway_not_running_text);
        EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));

        auto on = f.runtime.block_on(commands::ensure_gateway_running(f.app, true));
        ASSERT_TRUE(on.has_value()) << on.error().message;
        EXPECT_TRUE(gateway::gateway_server_running(f.app.gateway));
        EXPECT_TRUE(f.runtime.block_on(commands::ensure_gateway_running(f.app, false)).has_value());
    }
    {
        PortHolder held;
        commands::RuntimeOptions options = quick_options();
        options.commands.health_attempts = 2;
        options.commands.background_health_attempts = 2;
        options.commands.background_health_pause = std::chrono::milliseconds(50);
        CommandFixture f([&](routing::AppConfig& c) { c.port = held.port(); }, options);
        fail_health_on(f.app, {held.port()});
        auto failed = f.runtime.block_on(commands::ensure_gateway_running(f.app, true));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message.rfind("启动网关失败：", 0), 0u) << failed.error().message;
        EXPECT_NE(failed.error().message.find("9878"), std::string::npos) << failed.error().message;
    }
}

TEST(ClientsEnvStatus, TheHookRunsOffTheIoThreadsAndTheProbeIsFresh) {
    FakeUpstream stand_in;
    stand_in.push(ScriptedResponse::text(200, "ok").for_path("/health").repeating());
    std::atomic<int> calls{0};
    std::atomic<bool> on_io{true};
    commands::RuntimeOptions options = quick_options();
    options.hooks.compute_clients_env = [&](const fs::path&, const routing::AppConfig& cfg) -> core::Result<core::json::Value> {
        ++calls;
        on_io = core::on_any_io_thread();
        core::json::Value v = core::json::Value::object();
        v.set("port_seen", core::json::Value(static_cast<std::int64_t>(cfg.port)));
        v.set("gateway_reachable", core::json::Value(false));
        return v;
    };
    CommandFixture f([&](routing::AppConfig& c) { c.port = stand_in.port(); }, options);
    trust_stand_in_gateway(f.app);
    auto report = f.runtime.block_on(commands::clients_env_status(f.app, f.app.config_copy()));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(on_io.load());
    EXPECT_EQ(member(report, "port_seen"), std::to_string(stand_in.port()));
    EXPECT_EQ(member(report, "gateway_reachable"), "true");

    stand_in.stop();
    report = f.runtime.block_on(commands::clients_env_status(f.app, f.app.config_copy()));
    EXPECT_EQ(member(report, "gateway_reachable"), "false");
}

}  // namespace
}  // namespace vorn::test
