// The ledgers end to end: key-pool keys chosen, reported and counted; client keys counted and
// refused; the logs free of key text; the traffic view counting answers and tokens.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include "core/log/capture.hpp"
#include "core/record/record.hpp"
#include "gateway/accounting/usage_persistence.hpp"
#include "gateway/support/openai_support.hpp"
#include "gateway/support/relay_support.hpp"
#include "routing/records/client_key_schema.hpp"
#include "routing/records/key_pool_schema.hpp"
#include "gateway/server/traffic_stats_schema.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;
namespace record = vorn::core::record;
namespace vlog = vorn::core::log;
using namespace std::chrono_literals;
using vorn::test::eventually;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;

namespace {

// The model name x is only what the client asks for. The upstream is sent the provider's own model
// name, as TheNextRequestSeesEachChange checks.
constexpr std::string_view chat_request = R"({"model":"x","messages":[{"role":"user","content":"q"}]})";
constexpr std::string_view stream_request = R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}]})";

// Each scripted answer reports 5 input and 3 output tokens.
constexpr std::uint64_t answer_tokens = 8;

// A file that cannot be opened gives an empty text, not an error; stored then reports it as
// unparsable.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads a saved ledger back from the config folder as the type T. A parse failure is recorded
// together with the file's text, and a default T is returned so the test goes on; callers
// therefore check the number of entries before they index into them.
template <class T>
T stored(const OpenAiGateway& gw, std::string_view name) {
    auto text = file_text(gw.g.home.config_dir() / std::string(name));
    auto parsed = record::read_json<T>(text);
    EXPECT_TRUE(parsed.has_value()) << name << ": " << text;
    return parsed ? std::move(*parsed) : T{};
}

// Saves the counts now and waits until that is done. Call it only after the expected counts have
// shown up in memory: they are added by background tasks, and an earlier flush would save a
// partial state.
void flush(OpenAiGateway& gw) { gw.g.runtime.block_on(gw::flush_usage(gw.g.state)); }

// The two inbound forms of the OpenAI-compatible handler, whole and streamed.
struct PathForm {
    // The two bodies ask the same question at the same path and differ only in the stream flag.
    std::string path;
    std::string json_body;
    std::string stream_body;
};

// The upstream is scripted with chat answers for both paths, so the Responses form also covers the
// conversion between the two. Since the envelopes differ, the tests look for a piece of the
// answer's text and not for whole bodies.
const std::vector<PathForm> path_forms = {
    {"/v1/chat/completions", std::string(chat_request), std::string(stream_request)},
    {"/v1/responses", R"({"model":"x","input":"q"})", R"({"model":"x","input":"q","stream":true})"},
};

// ---- key pools ----

void add_two_key_pool(OpenAiGateway& gw) {
    // The pool is tied to the provider by provider_id and uses its keys in turn. Each key's text
    // is built from its id, for example sk-pool-k1-0123456789, so the upstream's record shows
    // which key was used.
    gw.g.state->stores.key_pools.update([](routing::ApiKeyPoolsFile& f) {
        routing::ApiKeyPool pool;
        pool.id = "pool-p1";
        pool.name = "pool";
        pool.provider_id = "p1";
        pool.selection = routing::KeySelection::RoundRobin;
        for (const char* id : {"k1", "k2"}) {
            routing::ApiKeyEntry e;
            e.id = id;
            e.key = std::string("sk-pool-") + id + "-0123456789";
            pool.keys.push_back(std::move(e));
        }
        f.pools.push_back(std::move(pool));
    });
}

// Three requests over two keys: k1 answers a stream, k2 is refused with 401, k1 answers again. The
// ledger must then show two requests and 16 tokens on k1, and one request, no tokens and the error
// on k2.
TEST(E2ePool, KeysTurnOverRequestsFailuresLandOnTheirKeyAndUsageIsCountedOnce) {
    for (const auto& form : path_forms) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw;
        add_two_key_pool(gw);
        gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("up-model", "first")));
        gw.g.upstream.push(ScriptedResponse::json(401, R"({"error":{"message":"key revoked"}})"));
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "third")));

        auto first = gw.post(form.path, form.stream_body);
        EXPECT_NE(first.body.find("first"), std::string::npos) << first.body;
        auto second = gw.post(form.path, form.json_body);
        // The upstream's 401 reaches the client as the gateway's notice text inside an answer; the
        // client sees no raw error.
        EXPECT_NE(second.body.find(gw::notice_text(gw::NoticeKind::Auth)), std::string::npos) << second.body;
        // The failure cools the provider down; past its cooldown the next key serves.
        gw.clock.advance(31s);
        auto third = gw.post(form.path, form.json_body);
        EXPECT_NE(third.body.find("third"), std::string::npos) << third.body;

        // Exactly three upstream requests for three client requests: the refused one was not
        // repeated with the other key. Checking the size first also protects the indexing below.
        auto seen = gw.g.upstream.requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].headers.get_or("authorization", ""), "Bearer sk-pool-k1-0123456789");
        EXPECT_EQ(seen[1].headers.get_or("authorization", ""), "Bearer sk-pool-k2-0123456789");
        EXPECT_EQ(seen[2].headers.get_or("authorization", ""), "Bearer sk-pool-k1-0123456789");

        // The usage is recorded by short background tasks.
        ASSERT_TRUE(eventually([&] {
            // The wait is for k1's final total, 2 times 8 tokens. at() throws if the pool or key
            // is gone, instead of reading past the end.
            auto pools = gw::key_pools_snapshot(gw.g.state);
            return pools.pools.at(0).keys.at(0).usage.total_tokens == 2 * answer_tokens;
        })) << gw::key_pools_snapshot(gw.g.state).pools.at(0).keys.at(0).usage.total_tokens;
        flush(gw);
        // From here the saved file is checked and no longer the memory, so the test also covers
        // writing and reading the ledger.
        auto file = stored<routing::ApiKeyPoolsFile>(gw, "api-key-pools.json");
        ASSERT_EQ(file.pools.size(), 1u);
        const auto& k1 = file.pools[0].keys.at(0).usage;
        const auto& k2 = file.pools[0].keys.at(1).usage;
        EXPECT_EQ(k1.request_count, 2u);
        EXPECT_EQ(k1.total_tokens, 2 * answer_tokens);
        // The error belongs to k2 alone; k1 must not inherit it although both serve the same
        // provider.
        EXPECT_FALSE(k1.last_error.has_value());
        // A failed request still counts as a request, but adds no tokens because no answer came.
        EXPECT_EQ(k2.request_count, 1u);
        EXPECT_EQ(k2.total_tokens, 0u);
        ASSERT_TRUE(k2.last_error.has_value());
        // The error is stored as the status followed by the upstream's body, so the reason can be
        // read from the ledger.
        EXPECT_EQ(*k2.last_error, R"(HTTP 401 {"error":{"message":"key revoked"}})");
        // A cleared flag means that the flush left no unsaved change behind.
        EXPECT_FALSE(gw.g.state->stores.key_pools_dirty.load());
    }
}

// ---- client keys ----

constexpr std::string_view alpha_key = "ck-alpha-0123456789abcdef";
// This key is stored but switched off, which lets the tests tell a disabled key from an unknown
// one.
constexpr std::string_view beta_key = "ck-beta-disabled-fedcba98";
// The gateway's own key, kept in the settings and not in the client key list, so requests using it
// are counted on no client key.
constexpr std::string_view gateway_key = "vorn-0123456789abcdef0123456789abcdef";

// Replaces the whole list: alpha is always at position 0 and beta at position 1, and the tests
// index by these positions. The names and ids play no part in the checks.
void add_client_keys(OpenAiGateway& gw) {
    gw.g.state->stores.client_keys.update([](routing::ClientKeysFile& f) {
        routing::ClientKey alpha;
        alpha.id = "ck-1";
        alpha.name = "Alpha";
        alpha.key = std::string(alpha_key);
        routing::ClientKey beta;
        beta.id = "ck-2";
        beta.name = "Beta";
        beta.key = std::string(beta_key);
        beta.enabled = false;
        f.keys = {alpha, beta};
    });
}

// Has the shape the OpenAiGateway constructor expects for adjusting the settings; the gateway
// itself is not needed here and stays unnamed.
void with_gateway_key(OpenAiGateway&, routing::AppConfig& c) { c.gateway_client_api_key = std::string(gateway_key); }

// The user agent is sent along because usage is also kept per client. Only its first part,
// my-tool/2.0, is expected back as the label.
vorn::core::http::Headers with_key(std::string_view key) {
    return {{"x-api-key", std::string(key)}, {"user-agent", "my-tool/2.0 (linux)"}};
}

// One whole and one streamed answer on the same key, 8 tokens each, must add up to 2 requests and
// 16 tokens, both on the key and on the client listed under it.
TEST(E2eClientKey, RequestsAreCountedOnTheKeyAndItsClient) {
    for (const auto& form : path_forms) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw(with_gateway_key);
        add_client_keys(gw);
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "first")));
        gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("up-model", "second")));
        // The upstream's answers are used in the order they were queued, so the whole request must
        // come before the streamed one.
        EXPECT_NE(gw.post(form.path, form.json_body, with_key(alpha_key)).body.find("first"), std::string::npos);
        EXPECT_NE(gw.post(form.path, form.stream_body, with_key(alpha_key)).body.find("second"), std::string::npos);

        // The answer may reach the test before its tokens are booked, so the total is polled
        // instead of read once. On a timeout the message shows the total reached.
        ASSERT_TRUE(eventually([&] {
            return gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens == 2 * answer_tokens;
        })) << gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens;
        flush(gw);
        auto file = stored<routing::ClientKeysFile>(gw, "client-keys.json");
        ASSERT_EQ(file.keys.size(), 2u);
        const auto& usage = file.keys[0].usage;
        EXPECT_EQ(usage.request_count, 2u);
        EXPECT_EQ(usage.total_tokens, 2 * answer_tokens);
        EXPECT_TRUE(usage.last_used_at.has_value());
        // Both requests share user agent and address, so they fall into one entry; two entries
        // would mean that the grouping failed.
        ASSERT_EQ(usage.clients.size(), 1u);
        EXPECT_EQ(usage.clients[0].label, "my-tool/2.0");
        EXPECT_EQ(usage.clients[0].ip, "127.0.0.1");
        EXPECT_EQ(usage.clients[0].request_count, 2u);
        EXPECT_EQ(usage.clients[0].total_tokens, 2 * answer_tokens);
        // The whole usage record is compared with an empty one, so any field changed on the unused
        // key is caught.
        EXPECT_EQ(file.keys[1].usage, routing::ClientKeyUsage{});
    }
}

// Codex: a Responses request with its key in `authorization` is counted on the key and under
// its client like any other.
TEST(E2eClientKey, ACodexResponsesRequestIsCountedOnItsKey) {
    // The gateway key is set as well, so the request is recognised by the client key it carries
    // and not by the gateway's.
    OpenAiGateway gw(with_gateway_key);
    add_client_keys(gw);
    gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("up-model", "hi")));
    // The key travels as a Bearer token here, while with_key uses x-api-key; both must lead to the
    // same ledger entry.
    vorn::core::http::Headers codex{{"authorization", "Bearer " + std::string(alpha_key)},
                                    {"user-agent", "codex_cli_rs/0.41.0 (Debian 12; x86_64)"},
                                    {"originator", "codex_cli_rs"}};
    auto a = gw.post("/v1/responses", R"({"model":"x","input":"q","stream":true})", codex);
    EXPECT_EQ(a.status, 200) << a.body;
    // One answer, so 8 tokens are awaited. The answer's body is added to the message, because a
    // conversion that went wrong would show there first.
    ASSERT_TRUE(eventually([&] {
        return gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens == answer_tokens;
    })) << gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens << "\n" << a.body;
    flush(gw);
    auto file = stored<routing::ClientKeysFile>(gw, "client-keys.json");
    ASSERT_FALSE(file.keys.empty());
    EXPECT_EQ(file.keys[0].usage.request_count, 1u);
    ASSERT_EQ(file.keys[0].usage.clients.size(), 1u);
    EXPECT_EQ(file.keys[0].usage.clients[0].request_count, 1u);
    const gw::TrafficView view = gw::traffic_view(gw.g.state);
    ASSERT_EQ(view.recent_clients.size(), 1u);
    // The traffic view and the key ledger name clients separately. Comparing the two labels checks
    // that they agree without fixing the exact wording.
    EXPECT_EQ(view.recent_clients[0].label, file.keys[0].usage.clients[0].label);
    EXPECT_EQ(view.recent_clients[0].request_count, 1u);
    // The traffic view keeps input and output apart: 5 of the 8 tokens are input.
    EXPECT_EQ(view.recent_clients[0].input_tokens, 5u);
}

// With LAN access allowed, the gateway must be given a valid key. The cases go through a disabled
// key, no key, an unknown one, an enabled client key and the gateway's own.
TEST(E2eClientKey, DisabledKeyIsRefusedWhenTheGatewayIsOpenToTheNetwork) {
    OpenAiGateway gw(with_gateway_key);
    add_client_keys(gw);
    // Judged as a LAN gateway from now on (the listener itself stays on loopback).
    gw.update_settings([](routing::AppConfig& c) { c.allow_lan_access = true; });
    // The answer repeats, so a request let through by mistake would get a 200 and show up in the
    // status check, not fail for want of a scripted answer.
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")).repeating());

    struct Case {
        std::optional<std::string_view> key;
        int status;
    };
    for (const Case& c : {Case{beta_key, 401}, Case{std::nullopt, 401}, Case{"mint-proxy-tok", 401},
                          Case{alpha_key, 200}, Case{gateway_key, 200}}) {
        // The request without a key still names its tool, so the only difference from the other
        // cases is the key.
        auto headers = c.key ? with_key(*c.key) : vorn::core::http::Headers{{"user-agent", "my-tool/2.0"}};
        auto a = gw.post("/v1/chat/completions", std::string(chat_request), headers);
        EXPECT_EQ(a.status, c.status) << (c.key ? *c.key : "no key") << ": " << a.body;
        if (c.status == 401) {
            // All three refusals have the same body, so the client is not told whether its key is
            // disabled, unknown or absent.
            EXPECT_EQ(a.body, R"({"error":{"code":401,"message":"网关 API Key 无效或未提供","type":"vorn_gateway_error"}})");
        }
    }
    // Only the two accepted requests reach the upstream; a refused one is turned away before it
    // costs anything.
    EXPECT_EQ(gw.g.upstream.request_count(), 2u);
    auto keys = gw::client_keys_snapshot(gw.g.state);
    // The count is read without waiting, so it must be in place when the answer is back, unlike
    // the tokens. It is 1 because the request with the gateway's key belongs to no client key.
    EXPECT_EQ(keys.keys[0].usage.request_count, 1u);
    EXPECT_EQ(keys.keys[1].usage.request_count, 0u);
}

// Requests at once from many connections: every count is exact, on the client key and its
// client, on the pool key, and in the traffic statistics; the saved files hold the same counts.
TEST(E2eConcurrency, EveryRequestIsCountedOnceWhenManyComeAtOnce) {
    for (const auto& form : path_forms) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw(with_gateway_key);
        add_client_keys(gw);
        // A pool with a single key puts every request on the same entry, where lost updates would
        // show.
        gw.add_pool("p1", "sk-pool-only-0123456789");
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")).repeating());
        // Eight threads with six requests each make 48 requests, which stand for 384 tokens: 240
        // of input and 144 of output.
        constexpr std::size_t threads_n = 8;
        constexpr std::size_t per_thread = 6;
        constexpr std::size_t total = threads_n * per_thread;
        // Several threads add to this counter, so it has to be atomic. The threads only count, and
        // the assertions follow after the join.
        std::atomic<std::size_t> answered{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < threads_n; ++t)
            threads.emplace_back([&] {
                // A thread sends its requests one after another, so at most eight are under way at
                // a time.
                for (std::size_t i = 0; i < per_thread; ++i)
                    if (gw.post(form.path, form.json_body, with_key(alpha_key)).status == 200) ++answered;
            });
        // The threads use gw and the counter by reference, so they must be joined before anything
        // is judged and before an assertion can leave the block.
        for (auto& t : threads) t.join();
        ASSERT_EQ(answered.load(), total);
        ASSERT_EQ(gw.g.upstream.request_count(), total);

        // Both ledgers are awaited together, because they are updated separately and one may be
        // complete before the other.
        ASSERT_TRUE(eventually([&] {
            return gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens == total * answer_tokens &&
                   gw::key_pools_snapshot(gw.g.state).pools.at(0).keys.at(0).usage.total_tokens == total * answer_tokens;
        })) << gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.total_tokens;
        const gw::TrafficView view = gw::traffic_view(gw.g.state);
        EXPECT_EQ(view.total_requests, total);
        EXPECT_EQ(view.today_requests, total);
        EXPECT_EQ(view.success_count, total);
        EXPECT_EQ(view.failed_count, 0u);
        EXPECT_EQ(view.total_input_tokens, total * 5);
        EXPECT_EQ(view.total_output_tokens, total * 3);
        // The run may pass the full hour and spread over two buckets. The sum over all of them
        // stays 48 in either case.
        std::size_t in_buckets = 0;
        for (const auto& b : view.hourly_buckets) in_buckets += b.success;
        EXPECT_EQ(in_buckets, total);
        ASSERT_EQ(view.recent_clients.size(), 1u);
        EXPECT_EQ(view.recent_clients[0].request_count, total);
        EXPECT_EQ(view.recent_clients[0].input_tokens, total * 5);
        // All requests go to one provider, so there is a single channel and it carries the full
        // count.
        ASSERT_EQ(view.recent_channels.size(), 1u);
        EXPECT_EQ(view.recent_channels[0].request_count, total);

        flush(gw);
        auto keys = stored<routing::ClientKeysFile>(gw, "client-keys.json");
        ASSERT_EQ(keys.keys.size(), 2u);
        EXPECT_EQ(keys.keys[0].usage.request_count, total);
        EXPECT_EQ(keys.keys[0].usage.total_tokens, total * answer_tokens);
        ASSERT_EQ(keys.keys[0].usage.clients.size(), 1u);
        EXPECT_EQ(keys.keys[0].usage.clients[0].request_count, total);
        EXPECT_EQ(keys.keys[0].usage.clients[0].total_tokens, total * answer_tokens);
        // Requests may finish in another order than they began. The key's time and its only
        // client's time must still agree, so both have to come from the same request.
        EXPECT_EQ(keys.keys[0].usage.last_used_at, keys.keys[0].usage.clients[0].last_seen_at);
        auto pools = stored<routing::ApiKeyPoolsFile>(gw, "api-key-pools.json");
        ASSERT_EQ(pools.pools.size(), 1u);
        EXPECT_EQ(pools.pools[0].keys.at(0).usage.request_count, total);
        EXPECT_EQ(pools.pools[0].keys.at(0).usage.total_tokens, total * answer_tokens);
    }
}

// What the request path reads once per request follows every change: the settings (the
// provider's model, the workspace rules' text), a client key added, then switched off.
TEST(E2eChanges, TheNextRequestSeesEachChange) {
    // One gateway runs through all the changes without a restart. Each step changes one thing and
    // sends a request, so a value kept from an earlier request would show up at once.
    OpenAiGateway gw(with_gateway_key);
    // With the gateway open to the network keys are checked, which the steps with alpha's key
    // below depend on.
    gw.update_settings([](routing::AppConfig& c) { c.allow_lan_access = true; });
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")).repeating());
    // Reads the model from the newest request the upstream received. It gives an empty text when
    // there is none, so a missing request fails as a mismatch and does not crash.
    auto upstream_model = [&] {
        auto seen = gw.g.upstream.requests();
        if (seen.empty()) return std::string();
        auto body = vorn::test::json_of(seen.back().body);
        const auto* model = body.find("model");
        return model && model->is_string() ? model->as_string() : std::string();
    };

    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(gateway_key)).status, 200);
    EXPECT_EQ(upstream_model(), "up-model");
    // The provider keeps its id p1 and gets another model name; the very next request must already
    // carry it.
    gw.update_settings([&](routing::AppConfig& c) { c.providers = {gw.provider("p1", "second-model")}; });
    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(gateway_key)).status, 200);
    EXPECT_EQ(upstream_model(), "second-model");

    auto upstream_body = [&] {
        auto seen = gw.g.upstream.requests();
        return seen.empty() ? std::string() : seen.back().body;
    };
    // Checked before the rules are switched on, so that finding the heading later proves it comes
    // from the setting.
    EXPECT_EQ(upstream_body().find("全局规则"), std::string::npos) << upstream_body();
    // Two texts in a row show that the second replaces the first. If they piled up, the heading
    // would be counted twice.
    for (const char* rule : {"Keep answers short.", "Answer in French."}) {
        gw.update_settings([&](routing::AppConfig& c) {
            c.workspace_rules.enabled = true;
            c.workspace_rules.rules_text = rule;
        });
        EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(gateway_key)).status, 200);
        // The body is searched as raw JSON, where a line break is written as a backslash and an n;
        // that is why the backslash is doubled here.
        EXPECT_NE(upstream_body().find(std::string("[VORN 全局规则]\\n") + rule), std::string::npos) << upstream_body();
        EXPECT_EQ(vorn::test::count_of(upstream_body(), "全局规则"), 1u) << upstream_body();
    }
    gw.update_settings([](routing::AppConfig& c) { c.workspace_rules.enabled = false; });
    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(gateway_key)).status, 200);
    EXPECT_EQ(upstream_body().find("全局规则"), std::string::npos) << upstream_body();

    // Alpha's key is refused while the list does not hold it and works right after it is added,
    // with nothing else changed in between.
    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(alpha_key)).status, 401);
    add_client_keys(gw);
    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(alpha_key)).status, 200);
    EXPECT_EQ(gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.request_count, 1u);
    // Only the flag changes; the entry and its counts stay, so the count of 1 can be checked again
    // after the refusal.
    gw.g.state->stores.client_keys.update([](routing::ClientKeysFile& f) { f.keys.at(0).enabled = false; });
    EXPECT_EQ(gw.post("/v1/chat/completions", std::string(chat_request), with_key(alpha_key)).status, 401);
    EXPECT_EQ(gw::client_keys_snapshot(gw.g.state).keys.at(0).usage.request_count, 1u);
    // Two requests for the models, two for the rules, one with the rules off and one with alpha's
    // key make six. The two refused ones never reached the upstream.
    EXPECT_EQ(gw.g.upstream.request_count(), 6u);
}

// ---- logs and traffic ----

bool event_mentions(const vlog::Event& e, std::string_view secret) {
    // Looks for the secret anywhere in the message and then in the text fields. Fields of other
    // types are passed over, since get_if gives null for them.
    if (e.message.find(secret) != std::string::npos) return true;
    for (const auto& f : e.fields)
        if (const auto* s = std::get_if<std::string>(&f.value); s && s->find(secret) != std::string::npos) return true;
    return false;
}

// Two accepted requests and one refused are sent, with keys in both header forms. The test then
// checks the traffic figures, and searches the captured log for every key text.
TEST(E2eLogs, KeysNeverReachTheLogsAndTrafficCountsTheAnswers) {
    for (const auto& form : path_forms) {
        SCOPED_TRACE(form.path);
        // Created before the gateway, so that log lines written while the gateway starts and gets
        // its keys are searched too.
        vlog::CaptureSink capture;
        OpenAiGateway gw(with_gateway_key);
        gw.add_pool("p1", "sk-pool-secret-abcdef0123456789");
        add_client_keys(gw);
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "a")));
        gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("up-model", "b")));

        // The same key in both headers gives the log two chances to leak it.
        vorn::core::http::Headers gateway_headers{{"x-api-key", std::string(gateway_key)},
                                                  {"authorization", "Bearer " + std::string(gateway_key)},
                                                  {"user-agent", "key-tester/1.0"}};
        EXPECT_EQ(gw.post(form.path, form.json_body, gateway_headers).status, 200);
        vorn::core::http::Headers client_headers{{"authorization", "Bearer " + std::string(alpha_key)},
                                                 {"user-agent", "key-tester/1.0"}};
        EXPECT_EQ(gw.post(form.path, form.stream_body, client_headers).status, 200);
        // A refused key is a secret too: it may be a real key with a typing error, so it is among
        // the texts searched for below.
        vorn::core::http::Headers wrong{{"x-api-key", "wrong-secret-key-0123456789"}, {"user-agent", "key-tester/1.0"}};
        EXPECT_EQ(gw.post(form.path, form.json_body, wrong).status, 401);

        // Two answers with 3 output tokens each make 6. Once they are booked, the figures can be
        // read without a race.
        ASSERT_TRUE(eventually([&] { return gw::traffic_view(gw.g.state).total_output_tokens == 6; }));
        // The view is fetched over HTTP this time, so its route and JSON form are covered as well.
        // The gateway's key is needed for it.
        auto traffic = gw.g.send("GET", "/v1/_vorn/traffic", {{"x-api-key", std::string(gateway_key)}});
        ASSERT_EQ(traffic.status, 200);
        auto view = record::read_json<gw::TrafficView>(traffic.body);
        ASSERT_TRUE(view.has_value()) << traffic.body;
        // The refused request counts in the total and as failed. Reading the traffic itself does
        // not count, or the total would be 4.
        EXPECT_EQ(view->total_requests, 3u);
        EXPECT_EQ(view->success_count, 2u);
        EXPECT_EQ(view->failed_count, 1u);
        EXPECT_EQ(view->total_input_tokens, 10u);
        EXPECT_EQ(view->total_output_tokens, 6u);
        // Zero shows that each request also signed off, including the refused one.
        EXPECT_EQ(view->active_requests, 0u);
        ASSERT_FALSE(view->recent_channels.empty());
        EXPECT_EQ(view->recent_channels[0].provider_name, "p1");
        // The channel gets the tokens of the two answered requests, 2 times 5 and 2 times 3.
        EXPECT_EQ(view->recent_channels[0].input_tokens, 10u);
        EXPECT_EQ(view->recent_channels[0].output_tokens, 6u);
        // The client is searched by its label, because nothing here fixes its place in the list;
        // the flag catches the case that it is missing.
        bool client_seen = false;
        for (const auto& c : view->recent_clients) {
            if (c.label != "key-tester/1.0") continue;
            client_seen = true;
            // All three requests carry the same user agent, so the refused one is held against
            // this client too.
            EXPECT_EQ(c.request_count, 3u);
            EXPECT_EQ(c.failed_count, 1u);
            EXPECT_EQ(c.input_tokens, 10u);
            EXPECT_EQ(c.output_tokens, 6u);
        }
        EXPECT_TRUE(client_seen) << traffic.body;

        auto events = capture.events();
        ASSERT_FALSE(events.empty());
        // Without this check the search below would also pass if the requests had logged nothing
        // at all.
        EXPECT_FALSE(capture.find(vlog::Level::Debug, "request finished").empty()) << "the trace layer logged nothing";
        const std::vector<std::string_view> secrets = {gateway_key, alpha_key, "sk-pool-secret-abcdef0123456789",
                                                       "wrong-secret-key-0123456789", "sk-upstream"};
        // Each secret is compared with each event. The message names the event and the secret, so
        // a leak can be traced to its log line.
        for (std::string_view secret : secrets)
            for (const auto& e : events) EXPECT_FALSE(event_mentions(e, secret)) << secret << " in " << e.message;
    }
}

// An upstream failure is answered with the gateway's notice (HTTP 200) and counted as one
// failed request of its client and its channel.
TEST(E2eTraffic, NoticesCountAsFailedRequests) {
    // Both request forms are combined with three upstream errors, and each of the six runs gets a
    // fresh gateway, so the figures start from zero.
    for (const auto& form : path_forms) {
        for (int status : {500, 400, 401}) {
            SCOPED_TRACE(form.path + " " + std::to_string(status));
            // With no retry budget the gateway gives its notice at once. Retries would ask the
            // upstream for more answers than the two queued here.
            OpenAiGateway gw([](OpenAiGateway&, routing::AppConfig& c) { c.upstream_retry_budget_ms = 0; });
            gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "fine")));
            gw.g.upstream.push(ScriptedResponse::json(status, R"({"error":{"message":"broken"}})"));
            const vorn::core::http::Headers headers{{"user-agent", "counter/1.0"}};
            // The successful request comes first, because a failure cools the provider down and
            // could keep a later request from reaching it.
            EXPECT_NE(gw.post(form.path, form.json_body, headers).body.find("fine"), std::string::npos);
            auto failed = gw.post(form.path, form.json_body, headers);
            // The client sees a 200, so the status alone does not tell success from failure; the
            // view below must still count this request as failed.
            EXPECT_EQ(failed.status, 200) << failed.body;
            EXPECT_EQ(failed.body.find("fine"), std::string::npos) << failed.body;

            // No gateway key is set in this test, so the view is read without one.
            auto traffic = gw.g.send("GET", "/v1/_vorn/traffic", {});
            auto view = record::read_json<gw::TrafficView>(traffic.body);
            ASSERT_TRUE(view.has_value()) << traffic.body;
            EXPECT_EQ(view->total_requests, 2u);
            EXPECT_EQ(view->success_count, 1u);
            EXPECT_EQ(view->failed_count, 1u);
            ASSERT_EQ(view->recent_channels.size(), 1u) << traffic.body;
            EXPECT_EQ(view->recent_channels[0].provider_name, "p1");
            // The channel counts both requests and marks one as failed, so the failure is included
            // in its total.
            EXPECT_EQ(view->recent_channels[0].request_count, 2u);
            EXPECT_EQ(view->recent_channels[0].failed_count, 1u);
            ASSERT_EQ(view->recent_clients.size(), 1u) << traffic.body;
            EXPECT_EQ(view->recent_clients[0].label, "counter/1.0");
            EXPECT_EQ(view->recent_clients[0].failed_count, 1u);
            // The newest hour stands last, so the failure just caused must be in the final bucket.
            EXPECT_EQ(view->hourly_buckets.back().failed, 1u);
        }
    }
}

}  // namespace
