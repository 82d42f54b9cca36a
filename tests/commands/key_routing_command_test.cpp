// Client keys, key pools and failover, request rules and strategy boxes, as the pages call
// them; with the gateway running where a command must show in proxied requests.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "re2/re2.h"
#include "routing/settings/config_file.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "routing/stores/request_rule_store.hpp"
#include "support/fake_upstream.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// This key becomes the provider's api_key in with_upstream. The tests search command answers and
// log lines for it, so its text has to be one that appears nowhere else.
constexpr std::string_view provider_key = "sk-provider-secret-c0ffee42";
// This key is written into a stored pool behind the save command, so the upstream's Authorization
// header shows which key was sent. In a listing it reads "pool****aa11".
constexpr std::string_view pool_key = "pool-secret-key-77aa11";

// The string under a key without its JSON quotes, whereas member() gives written JSON such as
// "null" or "0". An absent field and one of another type both read as empty text, so a comparison
// with real text fails instead of crashing.
std::string text_of(const core::json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// Reads the configuration back from the folder, so a test can tell a saved change from one that
// only reached f.app.config_copy(). The result is dereferenced unchecked, so the file must load.
routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir))->config;
}

// Returns an edit for the fixture's configuration with one custom provider "p" as the active one.
// The base is captured by value because callers pass temporaries such as origin() + "/v1", and the
// port is picked when the edit runs, not when it is made.
std::function<void(routing::AppConfig&)> with_upstream(const std::string& base, bool lan = false) {
    return [base, lan](routing::AppConfig& c) {
        routing::ProviderConfig p;
        p.id = "p";
        p.name = "P";
        p.provider = "custom";
        p.base_url = base;
        p.api_key = std::string(provider_key);
        p.model_name = "up-model";
        p.enabled = true;
        p.tool_text_retry_enabled = false;
        c.providers = {p};
        c.active_provider_id = "p";
        c.experimental_zen_dismissed = true;
        // Failover starts off, so the later set_failover call has something to change in
        // config.toml.
        c.failover_enabled = false;
        c.workspace_rules.enabled = false;
        c.allow_lan_access = lan;
        // Tests repeat this value literally: as the bearer in chat(), as the value of the primary
        // key "local", and in its masked form "vorn****cdef". Change them together.
        c.gateway_client_api_key = "vorn-gateway-key-0123456789abcdef";
        c.port = free_port();
    };
}

// A complete, non-streamed chat answer with a normal stop and a usage block, which the fake
// upstream repeats for each request.
std::string chat_answer() {
    return R"({"id":"c1","object":"chat.completion","model":"up-model","choices":[{"index":0,"finish_reason":"stop",)"
           R"("message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
}

// A chat request to the running gateway with `key` as bearer; the status.
int chat(CommandFixture& f, std::string_view key, std::string_view model = "m") {
    core::http::Client client(f.runtime);
    core::http::ClientRequest req;
    req.method = "POST";
    // The port comes from the running server's state and not from the configuration, since the
    // gateway may listen on another port than the stored one. The gateway must have been started
    // first.
    req.url = "http://127.0.0.1:" + std::to_string(f.app.gateway->control.read().bound_port) + "/v1/chat/completions";
    req.headers.add("content-type", "application/json");
    // An empty key sends no Authorization header at all, which is not the same as an empty bearer.
    if (!key.empty()) req.headers.add("Authorization", "Bearer " + std::string(key));
    req.body = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":"hi"}]})";
    auto r = f.runtime.block_on(client.fetch(std::move(req)));
    // A request that got no answer gives 0, which is no HTTP status, so it cannot be mistaken for
    // a 200 or a 401.
    return r ? r->status() : 0;
}

// ---- client keys ----

TEST(ClientKeys, CreateUpdateDeleteTexts) {
    // Only commands run in this test and no request is proxied, so nothing has to listen at this
    // upstream address.
    CommandFixture f(with_upstream("http://127.0.0.1:9/v1"));
    auto created = parsed(f.answer("create_client_key", R"({"input":{"name":" dev "}})"));
    ASSERT_TRUE(created.is_object());
    const std::string value = text_of(created, "key");
    // After the prefix come 12 + 1 + 3 + 1 + 15 = 32 hex digits: a version 4 UUID without dashes,
    // with the fixed 4 and the variant digit in their places. The id below has the same form with
    // dashes.
    EXPECT_TRUE(RE2::FullMatch(value, "sk-vorn-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")) << value;
    EXPECT_TRUE(RE2::FullMatch(text_of(created, "id"), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(text_of(created, "name"), "dev");
    EXPECT_EQ(member(created, "enabled"), "true");
    EXPECT_EQ(member(created, "primary"), "false");
    EXPECT_EQ(member(created, "quota"), R"({"requestLimit":null,"tokenLimit":null})");
    EXPECT_EQ(member(*created.find("usage"), "requestCount"), "0");
    // The mask keeps the first and last four characters around four stars, so a generated key
    // shows as "sk-v****" and its last four digits.
    EXPECT_EQ(text_of(created, "keyMasked"), value.substr(0, 4) + "****" + value.substr(value.size() - 4));
    const std::string id = text_of(created, "id");

    // Only the start of an answer is compared: "{" stands for any returned key object, and an
    // error text may be cut off before its variable end.
    struct Case {
        std::string command, input, expected_prefix;
    };
    // The cases share one fixture and run in order, so later ones depend on keys made earlier:
    // "short" must store "abc" before "short2" can collide with it. Names are trimmed before the
    // duplicate check, but ids are not, so an id with a leading space is not found. A blank key is
    // accepted on create and refused on update. A value as short as "abc" is masked entirely, as
    // eight stars.
    const std::vector<Case> cases = {
        {"create_client_key", R"({"name":"blank","key":"   "})", "{"},
        {"create_client_key", R"({"name":" dev"})", "error: 密钥名称已存在: dev"},
        {"create_client_key", R"({"name":"  "})", "error: 密钥名称不能为空"},
        {"create_client_key", R"({"name":"g","key":"vorn-gateway-key-0123456789abcdef"})", "error: 密钥已存在: vorn****cdef"},
        {"create_client_key", R"({"name":"dup","key":")" + value + "\"}", "error: 密钥已存在: " + value.substr(0, 4) + "****"},
        {"create_client_key", R"({"name":"short","key":"abc"})", "{"},
        {"create_client_key", R"({"name":"short2","key":"abc"})", "error: 密钥已存在: ********"},
        {"create_client_key", R"({"name":"p2","primary":true})", "error: 已存在主密钥"},
        {"update_client_key", R"({"id":")" + id + R"(","key":"   "})", "error: 密钥不能为空"},
        {"update_client_key", R"({"id":")" + id + R"(","name":" dev "})", "{"},
        {"update_client_key", R"({"id":" )" + id + "\"}", "error: 未找到入站密钥:  " + id},
        {"update_client_key", R"({"id":"local","enabled":false})", "error: 主密钥不可停用"},
        {"update_client_key", R"({"id":"local","enabled":true})", "{"},
        {"delete_client_key", R"({"id":"local"})", "error: 主密钥不可删除"},
        {"reset_client_key_usage", R"({"id":"nope"})", "error: 未找到入站密钥: nope"},
    };
    for (const auto& c : cases) {
        const std::string answer = f.answer(c.command, R"({"input":)" + c.input + "}");
        // rfind with position 0 can match only at the start, so a result of 0 means the answer
        // begins with the prefix.
        EXPECT_EQ(answer.rfind(c.expected_prefix, 0), 0u) << c.command << " " << c.input << " -> " << answer;
        EXPECT_EQ(answer.find(provider_key), std::string::npos);
    }

    // Limits: a number sets, absent keeps, null removes.
    f.answer("update_client_key", R"({"input":{"id":")" + id + R"(","quota":{"requestLimit":5,"tokenLimit":9}}})");
    // The limits were just set to 5 and 9. Sending only requestLimit gives 6 and 9, and sending
    // tokenLimit as null then gives 6 and null, so an absent field and a null one must stay
    // distinguishable when the input is read.
    auto kept = parsed(f.answer("update_client_key", R"({"input":{"id":")" + id + R"(","quota":{"requestLimit":6}}})"));
    EXPECT_EQ(member(kept, "quota"), R"({"requestLimit":6,"tokenLimit":9})");
    auto cleared = parsed(f.answer("update_client_key", R"({"input":{"id":")" + id + R"(","quota":{"tokenLimit":null}}})"));
    EXPECT_EQ(member(cleared, "quota"), R"({"requestLimit":6,"tokenLimit":null})");
    EXPECT_EQ(routing::load_client_keys(f.app.config_dir).keys.size(), 4u);  // local, dev, blank, short
}

// Makes the last step of the atomic file write fail and checks both copies of the list: the file
// keeps its bytes, and the gateway's list in memory does not gain the key that could not be saved.
TEST(ClientKeys, AFailedWriteKeepsTheListAndTheFile) {
    CommandFixture f(with_upstream("http://127.0.0.1:9/v1"));
    ASSERT_EQ(f.answer("create_client_key", R"({"input":{"name":"first"}})").rfind("{", 0), 0u);
    const auto file = f.app.config_dir / "client-keys.json";
    const std::string before = core::fs::read_file(file).value();
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename, "client-keys.json");
    const std::string failed = f.answer("create_client_key", R"({"input":{"name":"second"}})");
    // The hook belongs to the process and not to the fixture, so it is cleared straight after the
    // one command it is meant for. Left set, it would also hit later writes of client-keys.json.
    core::fs::test_hooks::fail_at(std::nullopt);
    EXPECT_EQ(failed.rfind("error: 无法替换 " + file.string(), 0), 0u) << failed;
    EXPECT_EQ(core::fs::read_file(file).value(), before);
    EXPECT_EQ(gateway::client_keys_snapshot(f.app.gateway).keys.size(), 2u);  // "local" and "first"
}

// The primary key "local" and gateway_client_api_key in the configuration are one value kept in
// two places. Changing the primary key must update the configuration in memory and on disk, while
// changing another key must leave it alone.
TEST(ClientKeys, ThePrimaryValueIsTheGatewayKey) {
    CommandFixture f(with_upstream("http://127.0.0.1:9/v1"));
    // The primary key's own value passes the conflict check.
    const std::string same = f.answer("update_client_key", R"({"input":{"id":"local","key":"vorn-gateway-key-0123456789abcdef"}})");
    EXPECT_EQ(same.rfind("{", 0), 0u) << same;

    // The spaces around the new value are trimmed before it is stored, as the next two checks
    // show.
    ASSERT_EQ(f.answer("update_client_key", R"({"input":{"id":"local","key":" new-primary-value-1 "}})").rfind("{", 0), 0u);
    EXPECT_EQ(f.app.config_copy().gateway_client_api_key, "new-primary-value-1");
    EXPECT_EQ(on_disk(f).gateway_client_api_key, "new-primary-value-1");

    auto other = parsed(f.answer("create_client_key", R"({"input":{"name":"o"}})"));
    f.answer("update_client_key", R"({"input":{"id":")" + text_of(other, "id") + R"(","key":"other-value-22"}})");
    EXPECT_EQ(on_disk(f).gateway_client_api_key, "new-primary-value-1");
}

TEST(ClientKeys, ACreatedKeyIsAcceptedAndCountedUntilDeleted) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(200, chat_answer()).repeating());
    // The second argument turns on LAN access, which no other call of with_upstream does. This is
    // also the test that expects the gateway to turn an unknown key away with 401.
    CommandFixture f(with_upstream(upstream.origin() + "/v1", true));
    ASSERT_EQ(f.answer("start_gateway").rfind("\"http://", 0), 0u);
    auto created = parsed(f.answer("create_client_key", R"({"input":{"name":"team"}})"));
    const std::string key = text_of(created, "key");
    EXPECT_EQ(chat(f, key), 200);
    auto listed = parsed(f.answer("list_client_keys"));
    bool counted = false;
    // The entry is found by its full value, since this list returns client keys unmasked in "key".
    // Exactly one request was sent with it, so the count must be 1.
    for (const auto& k : listed.as_array())
        if (text_of(k, "key") == key) counted = member(*k.find("usage"), "requestCount") == "1";
    EXPECT_TRUE(counted) << core::json::write(listed);
    ASSERT_EQ(f.answer("delete_client_key", R"({"input":{"id":")" + text_of(created, "id") + "\"}}"), "null");
    // The same gateway is still running, so the 401 shows that a deletion takes effect without a
    // restart.
    EXPECT_EQ(chat(f, key), 401);
}

// ---- key pools and failover ----

TEST(KeyPools, SaveListResetDelete) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(200, chat_answer()).repeating());
    CommandFixture f(with_upstream(upstream.origin() + "/v1"));
    core::log::CaptureSink logs;
    // The name is sent with spaces to show that it is trimmed. The nine-character key comes back
    // as "abcd****fghi", with only its middle character hidden.
    auto saved = parsed(f.answer("save_api_key_pool", R"({"input":{"spec":{"name":" A ","providerId":"p",)"
                                                      R"("keys":[{"key":"abcdefghi"}]}}})"));
    ASSERT_TRUE(saved.is_object()) << core::json::write(saved);
    EXPECT_EQ(text_of(saved, "id").size(), 36u);
    EXPECT_EQ(text_of(saved, "name"), "A");
    EXPECT_EQ(text_of(saved.find("keys")->as_array()[0], "key"), "abcd****fghi");
    const std::string pool_id = text_of(saved, "id");

    // One blank key refuses the whole save, and the message counts keys from 1, so the second
    // entry is reported as 2.
    EXPECT_EQ(f.answer("save_api_key_pool", R"({"input":{"spec":{"name":"B","providerId":"p","keys":[{"key":"k1"},{"key":"  "}]}}})"),
              "error: 第 2 个 key 不能为空");
    EXPECT_EQ(f.answer("save_api_key_pool", R"({"input":{"spec":{"name":" A","providerId":"p","keys":[{"key":"k1"}]}}})"),
              "error: 池名称已存在: A");
    EXPECT_EQ(f.answer("reset_key_usage", R"({"input":{"pool_id":"x"}})"), "error: 未找到 API Key 池: x");
    // An unknown pool is an error, but an unknown key id inside a known pool is not: the call
    // answers null.
    EXPECT_EQ(f.answer("reset_key_usage", R"({"input":{"pool_id":")" + pool_id + R"(","key_id":"nope"}})"), "null");
    EXPECT_EQ(f.answer("delete_api_key_pool", R"({"input":{"pool_id":"x"}})"), "error: 未找到 API Key 池: x");

    // A proxied request for the pool's provider goes out with the pool's key.
    auto stored = routing::load_api_key_pools(f.app.config_dir);
    ASSERT_EQ(stored.pools.size(), 1u);
    // The key is swapped in the stored pool and written through the gateway, so that the file and
    // the running gateway both hold the value the upstream should receive.
    stored.pools[0].keys[0].key = std::string(pool_key);
    ASSERT_TRUE(gateway::write_key_pools(f.app.gateway, stored).has_value());
    ASSERT_EQ(f.answer("start_gateway").rfind("\"http://", 0), 0u);
    EXPECT_EQ(chat(f, "vorn-gateway-key-0123456789abcdef"), 200);
    // The provider has its own api_key, so this header shows that the pool's key took its place.
    EXPECT_EQ(upstream.last_request()->headers.get("authorization"), "Bearer " + std::string(pool_key));
    const std::string listed = f.answer("list_api_key_pools");
    EXPECT_EQ(listed.find(pool_key), std::string::npos);
    EXPECT_NE(listed.find("pool****aa11"), std::string::npos);

    // Resaving keeps the counters of known keys.
    auto live = gateway::key_pools_snapshot(f.app.gateway);
    const std::uint64_t counted = live.pools[0].keys[0].usage.request_count;
    // Without a count above zero the comparisons after the resave would also pass if the counters
    // had been reset.
    ASSERT_GT(counted, 0u);
    core::json::Value args = core::json::Value::object();
    core::json::Value input = core::json::Value::object();
    // The spec is the live pool as a whole, with its real key and ids, which lets the save
    // recognise the key and carry its counter over.
    input.set("spec", core::record::to_value(live.pools[0]));
    args.set("input", input);
    ASSERT_EQ(f.answer("save_api_key_pool", core::json::write(args)).rfind("{", 0), 0u);
    EXPECT_EQ(gateway::key_pools_snapshot(f.app.gateway).pools[0].keys[0].usage.request_count, counted);
    EXPECT_EQ(routing::load_api_key_pools(f.app.config_dir).pools[0].keys[0].usage.request_count, counted);

    // Two pools under one id: both deleted.
    auto two = gateway::key_pools_snapshot(f.app.gateway);
    // Appending a vector's own element is allowed even when the vector has to grow. The copy keeps
    // the pool's id, and only its name is changed below.
    two.pools.push_back(two.pools[0]);
    two.pools[1].name = "copy";
    ASSERT_TRUE(gateway::write_key_pools(f.app.gateway, two).has_value());
    EXPECT_EQ(f.answer("delete_api_key_pool", R"({"input":{"pool_id":")" + pool_id + "\"}}"), "null");
    EXPECT_TRUE(routing::load_api_key_pools(f.app.config_dir).pools.empty());

    // Unlike the pool commands, this one takes its argument at the top level and not inside
    // "input".
    EXPECT_EQ(f.answer("set_failover", R"({"enabled":true})"), "null");
    EXPECT_NE(core::fs::read_file(f.app.config_dir / "config.toml")->find("failover_enabled = true"), std::string::npos);

    // No log line holds a pool or provider key.
    for (const auto& e : logs.events())
        for (std::string_view secret : {pool_key, provider_key, std::string_view("abcdefghi")})
            EXPECT_EQ(event_text(e).find(secret), std::string::npos) << event_text(e);
}

// ---- request rules ----

std::string rule_json(std::string_view name, std::string_view action) {
    // The empty id asks for a new rule. Name and action are pasted in without escaping, so the
    // name must need none and the action must be a complete JSON object.
    return std::string(R"({"input":{"spec":{"id":"","name":")") + std::string(name) +
           R"(","scope":{"kind":"global"},"enabled":true,"actions":[)" + std::string(action) + "]}}}";
}

TEST(RequestRules, ChecksBuiltInsAndConcurrentSaves) {
    CommandFixture f;
    // Deleting a built-in rule only disables it: it stays in the list with enabled false. That is
    // why the second round also answers null and does not fail as an unknown rule.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(f.answer("delete_request_rule", R"({"input":{"rule_id":"builtin-codex-tool-retry"}})"), "null");
    auto rules = routing::load_request_rules(f.app.config_dir);
    auto it = std::find_if(rules.begin(), rules.end(), [](const auto& r) { return r.id == "builtin-codex-tool-retry"; });
    ASSERT_NE(it, rules.end());
    EXPECT_FALSE(it->enabled);
    // Rule ids are compared with case, so the capital B makes this an unknown id.
    EXPECT_EQ(f.answer("delete_request_rule", R"({"input":{"rule_id":"Builtin-codex-tool-retry"}})"),
              "error: 未找到请求改写规则: Builtin-codex-tool-retry");

    struct Case {
        std::string action;
        bool ok;
    };
    // The limit is inclusive at both ends: 1 and 200000 pass, 0 and 200001 do not. A header name
    // with an underscore is refused, while one with spaces around it is accepted.
    const std::vector<Case> cases = {
        {R"({"type":"setDefaultMaxTokens","value":0})", false},
        {R"({"type":"setDefaultMaxTokens","value":200001})", false},
        {R"({"type":"setDefaultMaxTokens","value":1})", true},
        {R"({"type":"setDefaultMaxTokens","value":200000})", true},
        {R"({"type":"toolTextRetry","extra":6})", false},
        {R"({"type":"setHeader","key":"x_y","value":"1"})", false},
        {R"({"type":"setHeader","key":"  X-Tag  ","value":"1"})", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case saves under its own name, from r0 to r6, so no case repeats the rule name of
        // another.
        const std::string answer = f.answer("save_request_rule", rule_json("r" + std::to_string(i), cases[i].action));
        EXPECT_EQ(answer.rfind("error", 0) != 0, cases[i].ok) << cases[i].action << " -> " << answer;
    }
    EXPECT_EQ(f.answer("save_request_rule", rule_json("r0x", R"({"type":"setDefaultMaxTokens","value":0})")),
              "error: 默认 max_tokens 必须在 1..=200000 之间，当前为 0");

    // Two saves at once: both land in the file and in the gateway.
    commands::CommandCall call{f.app, nullptr};
    // The callbacks may run on other threads, hence the atomic. They hold it by reference, so the
    // test waits for both before it goes on.
    std::atomic<int> done{0};
    // start_command does not wait for the save, so the second can begin while the first is still
    // running. If each read the list and wrote it back without regard to the other, one of the two
    // rules would be lost.
    for (const char* name : {"c1", "c2"}) {
        auto args = core::json::parse(rule_json(name, R"({"type":"setDefaultMaxTokens","value":5})"));
        ASSERT_TRUE(commands::start_command(f.registry, call, "save_request_rule", *args,
                                            [&](commands::CommandOutcome) { ++done; }));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
    auto names = [](const std::vector<routing::RequestRule>& list) {
        std::set<std::string> out;
        for (const auto& r : list) out.insert(r.name);
        return out;
    };
    auto file_names = names(routing::load_request_rules(f.app.config_dir));
    EXPECT_TRUE(file_names.count("c1") && file_names.count("c2"));
    auto live = names(gateway::request_rules_snapshot(f.app.gateway));
    EXPECT_TRUE(live.count("c1") && live.count("c2"));
}

// Listing a damaged rule file falls back to the built-in rules and logs the damage. The next save
// succeeds, and the damaged text must survive under another name in the same folder.
TEST(RequestRules, ADamagedFileListsTheBuiltInsAndIsKeptAside) {
    CommandFixture f;
    ASSERT_TRUE(core::fs::write_atomic(f.app.config_dir / "request-rules.json", "{ damaged").has_value());
    core::log::CaptureSink logs;
    auto list = parsed(f.answer("list_request_rules"));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.as_array().size(), routing::builtin_request_rules().size());
    EXPECT_FALSE(logs.events().empty());
    ASSERT_EQ(f.answer("save_request_rule", rule_json("new", R"({"type":"setDefaultMaxTokens","value":5})")).rfind("{", 0), 0u);
    bool kept = false;
    // The new name is not fixed here: any other file that starts with "request-rules" and still
    // holds the exact damaged text counts as the kept copy.
    for (const auto& e : fs::directory_iterator(f.app.config_dir)) {
        const std::string name = e.path().filename().string();
        if (name != "request-rules.json" && name.rfind("request-rules", 0) == 0 &&
            core::fs::read_file(e.path()).value_or("") == "{ damaged")
            kept = true;
    }
    EXPECT_TRUE(kept);
}

// ---- strategy boxes ----

std::string box_json(std::string_view public_id, std::string_view mode, std::string_view members,
                     std::string_view extra = "") {
    // Members are pasted in as a comma-separated list of JSON objects. The extra text follows the
    // closing bracket inside the spec, so it has to begin with its own comma, as in
    // ,"cooldownMs":400.
    return std::string(R"({"input":{"spec":{"name":"Box","publicModelId":")") + std::string(public_id) + R"(","mode":")" +
           std::string(mode) + R"(","members":[)" + std::string(members) + "]" + std::string(extra) + "}}}";
}

TEST(StrategyBoxes, ChecksRoutingAndMemberHealth) {
    FakeUpstream upstream;
    // with_upstream returns an edit, so it is applied first and its result is then adjusted for
    // this test.
    CommandFixture f([&](routing::AppConfig& c) {
        with_upstream(upstream.origin() + "/v1")(c);
        c.upstream_retry_budget_ms = 1;  // one attempt, no retries
    });
    // A weight of 0 does not matter in priority mode, where this member is saved below, but the
    // same member is refused in weighted mode.
    const std::string one = R"({"providerId":"p","modelName":"m1","weight":0})";
    EXPECT_EQ(f.answer("save_strategy_box", box_json(" orvel ", "priority", one)),
              "error: 对外模型 ID 不能使用保留名称 orvel");
    EXPECT_EQ(f.answer("save_strategy_box", box_json("team", "weighted", one)).rfind("error: weighted", 0), 0u);
    // Members are duplicates when provider and model are both the same; the message names the pair
    // as "p / m1".
    EXPECT_EQ(f.answer("save_strategy_box", box_json("team", "priority", one + "," + one)),
              "error: 同一策略盒子内成员重复: p / m1");

    // The cooldown of 400 ms is short so that the test can see it begin after a failure and also
    // wait for it to end.
    auto saved = parsed(f.answer("save_strategy_box", box_json("team", "priority", one, R"(,"cooldownMs":400)")));
    ASSERT_TRUE(saved.is_object());
    const std::string box_id = text_of(saved, "id");

    ASSERT_EQ(f.answer("start_gateway").rfind("\"http://", 0), 0u);
    upstream.push(ScriptedResponse::json(500, R"({"error":"boom"})").repeating());
    // The status is ignored because the upstream fails on purpose. What counts is that "team"
    // reached it as the member's model "m1" and that the failure was recorded.
    chat(f, "vorn-gateway-key-0123456789abcdef", "team");
    ASSERT_TRUE(upstream.last_request().has_value());
    EXPECT_NE(upstream.last_request()->body.find("\"m1\""), std::string::npos);

    auto rows = parsed(f.answer("get_strategy_box_status", R"({"input":{"box_id":")" + box_id + "\"}}"));
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.as_array().size(), 1u);
    // The failed request counted (a retry inside the request may count once more).
    EXPECT_NE(member(rows.as_array()[0], "consecutiveFailures"), "0");
    // While the member cools down, the field holds a UTC time ending in Z. A null would read as
    // empty text here and fail the match.
    EXPECT_TRUE(RE2::FullMatch(text_of(rows.as_array()[0], "cooldownUntil"),
                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"))
        << core::json::write(rows);
    // Nothing is sent in the meantime: the field returns to null through the passing of time
    // alone, without a successful request.
    EXPECT_TRUE(eventually([&] {
        auto again = parsed(f.answer("get_strategy_box_status", R"({"input":{"box_id":")" + box_id + "\"}}"));
        return member(again.as_array()[0], "cooldownUntil") == "null";
    }));

    // A box only in a hand-edited file is not the gateway's.
    ASSERT_TRUE(core::fs::write_atomic(f.app.config_dir / "strategy-boxes.json",
                                       R"({"version":1,"boxes":[{"id":"b","name":"B","publicModelId":"bb","members":[]}]})")
                    .has_value());
    // The status is answered from the boxes the gateway holds, so writing the file directly does
    // not make "b" known to it.
    EXPECT_EQ(f.answer("get_strategy_box_status", R"({"input":{"box_id":"b"}})"), "error: 未找到策略盒子: b");
    auto listed = parsed(f.answer("list_strategy_boxes"));
    EXPECT_EQ(listed.as_array().size(), 1u);
}

}  // namespace
}  // namespace vorn::test
