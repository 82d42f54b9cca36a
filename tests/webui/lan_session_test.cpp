// A colleague on the LAN with the team's gateway key, through the real server: what its session
// is shown of this machine's keys, which moves of a stored provider key it is refused, and how
// its login guesses are throttled, together with its wrong keys on the gateway's port. The LAN
// peer is injected ("x-test-peer" on the web interface; on the gateway's port a connection from
// another loopback address is rewritten into it); the fake upstream on the "new" address
// listens on a second loopback address.

#include "commands/command_fixture.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/client_key.hpp"
#include "support/fake_upstream.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view gateway_key = "vorn-0123456789abcdef0123456789abcdef";
constexpr std::string_view member_key = "sk-team-member-key-7788";
constexpr std::string_view provider_key = "sk-provider-secret-9e41b7c3";
constexpr const char* colleague = "10.0.0.5";
constexpr const char* other_colleague = "10.0.0.6";
// Two addresses of one IPv6 /64 (one machine may take any of them) and one of another.
constexpr const char* v6_colleague = "2001:db8:7:1::a";
constexpr const char* v6_same_network = "2001:db8:7:1:8000:4:3:2";
constexpr const char* v6_other_network = "2001:db8:7:2::a";

class LanSession : public WebUiTest {
protected:
    // LAN access on with a strong gateway key, a client key handed to a team member and the
    // given providers.
    void start_lan(std::vector<routing::ProviderConfig> providers = {}, bool lan = true) {
        make_runtime(
            [&](routing::AppConfig& c) {
                c.gateway_client_api_key = std::string(gateway_key);
                c.allow_lan_access = lan;
                c.providers = providers;
                c.active_provider_id = providers.empty() ? std::nullopt : std::optional(providers[0].id);
                c.experimental_zen_dismissed = true;
            },
            options());
        routing::ClientKeysFile keys;
        routing::ClientKey member;
        member.id = "k1";
        member.name = "member";
        member.key = std::string(member_key);
        member.enabled = true;
        keys.keys = {member};
        auto stored = app->runtime.block_on(gateway::store_client_keys(app->app.gateway, keys));
        ASSERT_TRUE(stored) << stored.error().message;
        start();
    }

    // The gateway counts time on the clock the tests advance.
    commands::RuntimeOptions options() {
        commands::RuntimeOptions o = quick_options();
        o.edit_gateway = [this](gateway::GatewayOptions& g) { g.proxy.timing.clock = &clock; };
        return o;
    }

    // The gateway started on its own port; connections from `lan_sources` count as their peers.
    void start_gateway() {
        app->app.gateway->peer_override = [](http::Peer& p) {
            for (const auto& [source, peer] : lan_sources)
                if (p.address == source) {
                    p.address = peer;
                    p.loopback = false;
                }
        };
        auto started = app->runtime.block_on(gateway::start_gateway_server(app->app.gateway));
        ASSERT_TRUE(started) << started.error().chain();
        gateway_port = app->app.gateway->control.read().bound_port;
    }

    // A request on the gateway's port from `source`, presenting `key` as "x-api-key" when given.
    RawResponse gateway_call(const char* source, std::string_view path, std::optional<std::string_view> key) {
        Call c;
        c.path = std::string(path);
        c.method = path == "/v1/models" ? "GET" : "POST";
        if (c.method == "GET") c.content_type.reset();
        else c.body = R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
        if (key) c.headers = {{"x-api-key", std::string(*key)}};
        return send_call(gateway_port, c, "127.0.0.1", source);
    }

    static constexpr std::pair<const char*, const char*> lan_sources[] = {
        {"127.0.0.5", colleague},          {"127.0.0.6", other_colleague},   {"127.0.0.7", v6_colleague},
        {"127.0.0.8", v6_same_network},    {"127.0.0.9", v6_other_network},
    };
    std::uint16_t gateway_port = 0;

    RawResponse login_from(const char* peer, std::string_view key) {
        Call c;
        c.path = "/api/login";
        c.body = std::string(R"({"key":)") + core::json::quoted(key) + "}";
        if (peer) c.headers = {{"x-test-peer", peer}};
        return call(c);
    }

    std::string token_for(const char* peer) {
        auto r = login_from(peer, gateway_key);
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = core::json::parse(r.body);
        const std::string* token = v ? v->get_string("token") : nullptr;
        return token ? *token : std::string();
    }

    // The command's raw answer for a session of `peer` (loopback when null).
    std::string run(const char* peer, std::string_view token, std::string_view cmd, std::string_view args = "{}") {
        Call c;
        c.path = "/api/invoke";
        c.body = std::string(R"({"cmd":")") + std::string(cmd) + R"(","args":)" + std::string(args) + "}";
        c.headers = {{"Authorization", "Bearer " + std::string(token)}};
        if (peer) c.headers.emplace_back("x-test-peer", peer);
        auto r = call(c);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
};

routing::ProviderConfig provider_at(std::string base_url) {
    routing::ProviderConfig p;
    p.id = "p1";
    p.name = "Upstream";
    p.provider = "custom";
    p.base_url = std::move(base_url);
    p.api_key = std::string(provider_key);
    p.model_name = "up-model";
    p.enabled = true;
    return p;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(LanSession, AnotherMachineSeesTheGatewayAndClientKeysOnlyMasked) {
    start_lan();
    const std::string masked_gateway = core::text::mask_api_key(gateway_key);
    const std::string masked_member = core::text::mask_api_key(member_key);
    struct Row {
        const char* cmd;
        std::vector<std::string_view> full;  // what a loopback session is shown in full
    };
    const std::vector<Row> rows = {
        {"get_config", {gateway_key}},
        {"get_status", {gateway_key}},
        {"list_client_keys", {member_key}},
        {"get_lan_share_info", {gateway_key}},
        {"get_local_access_info", {}},
        {"list_takeover_profiles", {gateway_key}},
    };
    const std::string lan_token = token_for(colleague);
    const std::string local_token = token_for(nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd);
        const std::string lan = run(colleague, lan_token, row.cmd);
        ASSERT_TRUE(lan.starts_with(R"({"ok":true)")) << lan;
        EXPECT_FALSE(contains(lan, gateway_key)) << lan;
        EXPECT_FALSE(contains(lan, member_key)) << lan;
        const std::string local = run(nullptr, local_token, row.cmd);
        ASSERT_TRUE(local.starts_with(R"({"ok":true)")) << local;
        for (std::string_view key : row.full) {
            EXPECT_TRUE(contains(local, key)) << local;
            EXPECT_TRUE(contains(lan, key == gateway_key ? masked_gateway : masked_member)) << lan;
        }
    }
    // The same session from another machine's address reads the same masked answer.
    EXPECT_FALSE(contains(run(other_colleague, local_token, "get_config"), gateway_key));

    // A key made from the LAN is stored in full and shown masked.
    const std::string made =
        run(colleague, lan_token, "create_client_key", R"({"input":{"name":"new","key":"sk-made-on-the-lan-1234","primary":false,"quota":null}})");
    EXPECT_FALSE(contains(made, "sk-made-on-the-lan-1234")) << made;
    EXPECT_TRUE(contains(made, core::text::mask_api_key("sk-made-on-the-lan-1234"))) << made;
    const auto keys = gateway::client_keys_snapshot(app->app.gateway).keys;
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const routing::ClientKey& k) { return k.key == "sk-made-on-the-lan-1234"; }));

    // The masked gateway key sent back by a settings form keeps the stored key.
    const std::string saved = run(colleague, lan_token, "update_gateway_settings",
                                  R"({"input":{"gatewayClientApiKey":")" + masked_gateway + R"("}})");
    ASSERT_TRUE(saved.starts_with(R"({"ok":true)")) << saved;
    EXPECT_EQ(app->app.config_copy().gateway_client_api_key, gateway_key);
    EXPECT_EQ(login_from(colleague, gateway_key).status, 200);
}

TEST_F(LanSession, AStoredProviderKeyIsNotMovedToAnotherAddress) {
    FakeUpstream stored_at;
    stored_at.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens":1}})")
                       .repeating());
    FakeUpstream colleagues_server;
    colleagues_server.start("127.0.0.2");
    colleagues_server.push(ScriptedResponse::json(200, R"({"data":[{"id":"m"}],"choices":[{"message":{"content":"hi"}}]})")
                               .repeating());
    start_lan({provider_at(stored_at.origin() + "/v1")});
    const std::string token = token_for(colleague);

    // The key the colleague's page is shown.
    auto listed = core::json::parse(run(colleague, token, "list_providers"));
    ASSERT_TRUE(listed);
    const core::json::Value* shown = listed->pointer("/data/0/api_key");
    ASSERT_TRUE(shown && shown->is_string());
    const std::string masked = shown->as_string();
    ASSERT_TRUE(contains(masked, "****")) << masked;

    const std::string refusal = R"({"ok":false,"error":"API Key 是脱敏显示的文本，请填写完整的 API Key"})";
    const std::string elsewhere = colleagues_server.origin() + "/v1";
    for (const std::string& key : {std::string(), masked}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(run(colleague, token, "save_provider",
                      R"({"input":{"id":"p1","name":"Upstream","provider":"custom","base_url":")" + elsewhere +
                          R"(","api_key":")" + key + R"(","model_name":"up-model","enabled":true}})"),
                  refusal);
    }
    const std::string draft = R"({"base_url":")" + elsewhere + R"(","api_key":")" + masked +
                              R"(","protocol":"openai","provider_id":"p1"})";
    EXPECT_EQ(run(colleague, token, "test_provider_draft", R"({"input":)" + draft + R"(,"modelName":"m"})"), refusal);
    EXPECT_EQ(run(colleague, token, "list_provider_models", R"({"input":)" + draft + "}"), refusal);

    // Nothing moved: the provider stays where it was, and its key goes only there.
    EXPECT_EQ(app->app.config_copy().providers.at(0).base_url, stored_at.origin() + "/v1");
    EXPECT_EQ(app->app.config_copy().providers.at(0).api_key, provider_key);
    const std::string tested = run(colleague, token, "test_provider", R"({"id":"p1"})");
    ASSERT_TRUE(tested.starts_with(R"({"ok":true)")) << tested;
    ASSERT_GE(stored_at.request_count(), 1u);
    EXPECT_EQ(stored_at.last_request()->headers.get("authorization"), "Bearer " + std::string(provider_key));
    EXPECT_EQ(colleagues_server.request_count(), 0u);
    EXPECT_FALSE(contains(tested, provider_key));
}

// The log events of the login route, checked never to hold a key that was tried.
void expect_no_key_logged(const core::log::CaptureSink& logs, std::initializer_list<std::string_view> keys) {
    for (const auto& e : logs.events())
        for (std::string_view key : keys) EXPECT_FALSE(contains(event_text(e), key)) << e.message;
}

TEST_F(LanSession, TheEleventhWrongLoginFromOnePeerIsRefusedForTheWindow) {
    start_lan();
    core::log::CaptureSink logs;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login_from(colleague, "guess-" + std::to_string(i)).status, 401) << i;
    EXPECT_EQ(logs.find(core::log::Level::Warn, "WebUI login refused").size(), 10u);

    // Locked: wrong and right keys alike, until the oldest failure is ten minutes old.
    auto locked = login_from(colleague, "guess-10");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.headers.get_or("retry-after", ""), "600");
    EXPECT_EQ(locked.headers.get_or("content-type", ""), "application/json");
    EXPECT_EQ(login_from(colleague, gateway_key).status, 429);
    // One line for the lock, none for the tries it refuses.
    auto lock_events = logs.find(core::log::Level::Warn, "peer locked after wrong keys");
    ASSERT_EQ(lock_events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*lock_events[0].field("peer")), colleague);
    EXPECT_EQ(std::get<std::uint64_t>(*lock_events[0].field("retry_after_secs")), 600u);

    // Another machine's right key is never locked out, nor is this machine's own.
    EXPECT_EQ(login_from(other_colleague, gateway_key).status, 200);
    EXPECT_EQ(login_from(other_colleague, "one-wrong").status, 401);

    clock.advance(std::chrono::seconds(599));
    auto still = login_from(colleague, gateway_key);
    EXPECT_EQ(still.status, 429);
    EXPECT_EQ(still.headers.get_or("retry-after", ""), "1");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(login_from(colleague, gateway_key).status, 200);

    // A success starts the count again: nine more failures and the right key still passes.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(login_from(colleague, "again-" + std::to_string(i)).status, 401);
    EXPECT_EQ(login_from(colleague, gateway_key).status, 200);
    expect_no_key_logged(logs, {gateway_key, "guess-", "again-", "one-wrong"});
}

TEST_F(LanSession, FailuresCountWithinASlidingWindow) {
    start_lan();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from(colleague, "early").status, 401);
    clock.advance(std::chrono::seconds(300));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from(colleague, "late").status, 401);
    auto locked = login_from(colleague, "late");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.headers.get_or("retry-after", ""), "300");
    // The early five leave the window: five are left, so one more try is judged.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(login_from(colleague, "late").status, 401);
    EXPECT_EQ(login_from(colleague, gateway_key).status, 200);
}

TEST_F(LanSession, WhichPeersAreCounted) {
    struct Row {
        const char* name;
        bool lan;
        const char* peer;  // null: loopback
        bool locked;
    };
    const std::vector<Row> rows = {
        {"LAN on, another machine", true, colleague, true},
        {"LAN on, this machine", true, nullptr, true},
        {"LAN off, another machine", false, colleague, true},
        {"LAN off, this machine", false, nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stop();
        app.reset();
        start_lan({}, row.lan);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(login_from(row.peer, "wrong").status, 401);
        EXPECT_EQ(login_from(row.peer, "wrong").status, row.locked ? 429 : 401);
        EXPECT_EQ(login_from(row.peer, gateway_key).status, row.locked ? 429 : 200);
    }
}

// The routes of each access check on the gateway's port, with the answer shape of each.
struct GatewayRoute {
    const char* path;
    bool anthropic;
};
constexpr GatewayRoute gateway_routes[] = {
    {"/v1/models", false},            // the guarded group
    {"/v1/chat/completions", false},  // the OpenAI-compatible catch-all
    {"/v1/messages", true},           // the messages group
};

TEST_F(LanSession, WrongKeysOnTheGatewayPortCountWithThePeersLogins) {
    start_lan({}, false);
    start_gateway();
    core::log::CaptureSink logs;
    const char* from_colleague = "127.0.0.5";

    // Five wrong logins and five wrong keys on the gateway's port: the tenth failure locks.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from(colleague, "login-guess-" + std::to_string(i)).status, 401);
    for (int i = 0; i < 5; ++i) {
        const auto& route = gateway_routes[i % 3];
        EXPECT_EQ(gateway_call(from_colleague, route.path, "port-guess-" + std::to_string(i)).status, 401) << i;
    }
    auto lock_events = logs.find(core::log::Level::Warn, "peer locked after wrong keys");
    ASSERT_EQ(lock_events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*lock_events[0].field("peer")), colleague);

    // Locked on both ports, the right key included, in each route's shape.
    for (const auto& route : gateway_routes) {
        SCOPED_TRACE(route.path);
        for (std::optional<std::string_view> key : {std::optional<std::string_view>("port-guess-x"),
                                                    std::optional<std::string_view>(gateway_key),
                                                    std::optional<std::string_view>()}) {
            auto r = gateway_call(from_colleague, route.path, key);
            EXPECT_EQ(r.status, 429) << r.body;
            EXPECT_EQ(r.headers.get_or("retry-after", ""), "600");
            auto body = core::json::parse(r.body);
            ASSERT_TRUE(body) << r.body;
            EXPECT_EQ(body->get_string("type") != nullptr, route.anthropic) << r.body;
            ASSERT_NE(body->pointer("/error/message"), nullptr) << r.body;
        }
    }
    EXPECT_EQ(login_from(colleague, gateway_key).status, 429);
    EXPECT_EQ(logs.find(core::log::Level::Warn, "peer locked after wrong keys").size(), 1u);

    // This machine's right key, and another machine's, still pass; this machine's wrong keys
    // are not counted.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gateway_call(nullptr, "/v1/models", "local-wrong").status, 401);
    EXPECT_EQ(gateway_call(nullptr, "/v1/models", gateway_key).status, 200);
    EXPECT_EQ(gateway_call(nullptr, "/v1/models", std::nullopt).status, 200);
    EXPECT_EQ(gateway_call("127.0.0.6", "/v1/models", gateway_key).status, 200);

    // Free again once the oldest failure is ten minutes old.
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", gateway_key).headers.get_or("retry-after", ""), "1");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", gateway_key).status, 200);

    // The gateway key let in starts the count again; a request without a key counts for nothing.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(gateway_call(from_colleague, "/v1/models", "again").status, 401);
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", std::nullopt).status, 401);
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", gateway_key).status, 200);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(gateway_call(from_colleague, "/v1/models", "again").status, 401);
    EXPECT_EQ(login_from(colleague, gateway_key).status, 200);

    // A client key let in does not: its holder cannot go on guessing the gateway key between
    // its own requests.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(gateway_call(from_colleague, "/v1/models", "again").status, 401);
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", member_key).status, 200);
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", "again").status, 401);
    EXPECT_EQ(gateway_call(from_colleague, "/v1/models", member_key).status, 429);
    EXPECT_EQ(logs.find(core::log::Level::Warn, "peer locked after wrong keys").size(), 2u);

    const std::string masked = core::text::mask_api_key(gateway_key);
    expect_no_key_logged(logs, {"-guess-", "again", "local-wrong", gateway_key, member_key, masked});
}

TEST_F(LanSession, ThisMachinesLoopbackAddressesAreOnePeer) {
    start_lan();
    start_gateway();
    // Ten wrong logins spread over ten loopback addresses lock them all.
    for (int i = 0; i < 10; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        EXPECT_EQ(login_from(address.c_str(), "wrong").status, 401) << address;
    }
    for (const char* address : {"127.0.0.10", "127.0.0.99", "127.1.2.3"}) {
        auto r = login_from(address, gateway_key);
        EXPECT_EQ(r.status, 429) << address;
        EXPECT_EQ(r.headers.get_or("retry-after", ""), "600");
    }
    EXPECT_EQ(login_from(other_colleague, gateway_key).status, 200);
    // The gateway's port does not count this machine: its right key still works.
    EXPECT_EQ(gateway_call(nullptr, "/v1/models", gateway_key).status, 200);

    // A success resets the shared count: after the lock ends, nine failures from several
    // addresses and the right key from another leave room for nine more.
    clock.advance(std::chrono::seconds(600));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(login_from(i % 2 ? "127.0.0.2" : "127.0.0.3", "wrong").status, 401);
    EXPECT_EQ(login_from("127.0.0.4", gateway_key).status, 200);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(login_from("127.0.0.5", "wrong").status, 401);
    EXPECT_EQ(login_from("127.0.0.1", gateway_key).status, 200);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST_F(LanSession, WrongKeysFromOneIpv6NetworkCountTogether) {
    start_lan({}, false);
    start_gateway();
    core::log::CaptureSink logs;
    // Wrong keys from two addresses of one /64, on both ports: the tenth locks the network.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(login_from(v6_colleague, "v6-guess").status, 401) << i;
        EXPECT_EQ(gateway_call("127.0.0.8", "/v1/models", "v6-guess").status, 401) << i;
    }
    EXPECT_EQ(login_from(v6_same_network, "v6-guess").status, 429);
    EXPECT_EQ(login_from(v6_colleague, gateway_key).status, 429);
    EXPECT_EQ(gateway_call("127.0.0.7", "/v1/models", gateway_key).status, 429);
    EXPECT_EQ(gateway_call("127.0.0.8", "/v1/models", gateway_key).status, 429);
    auto lock_events = logs.find(core::log::Level::Warn, "peer locked after wrong keys");
    ASSERT_EQ(lock_events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*lock_events[0].field("peer")), "2001:db8:7:1::/64");

    // Another /64 is not locked, and its own wrong keys are its own.
    EXPECT_EQ(login_from(v6_other_network, "v6-guess").status, 401);
    EXPECT_EQ(login_from(v6_other_network, gateway_key).status, 200);
    EXPECT_EQ(gateway_call("127.0.0.9", "/v1/models", gateway_key).status, 200);

    // An IPv4-mapped address is its IPv4 address: its wrong keys lock the IPv4 peer.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login_from("::ffff:10.0.0.5", "mapped-guess").status, 401) << i;
    EXPECT_EQ(login_from(colleague, gateway_key).status, 429);
    EXPECT_EQ(gateway_call("127.0.0.5", "/v1/models", gateway_key).status, 429);
    EXPECT_EQ(login_from(other_colleague, gateway_key).status, 200);
    expect_no_key_logged(logs, {"v6-guess", "mapped-guess", gateway_key});
}

}  // namespace
}  // namespace vorn::test
