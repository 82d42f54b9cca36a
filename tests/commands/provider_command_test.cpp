// The provider page's commands as the page calls them: the form checks and the stored key,
// the active provider, switching on and off (the free channel's disclaimer and route pings),
// draft tests, the free channel's probes and restore, and the model commands.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "re2/re2.h"
#include "gateway/server/state.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/settings/provider_checks.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "routing/stores/model_registry_store.hpp"
#include "routing/records/command_inputs.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Runs the provider page's commands through CommandFixture's answer(), which takes a command name
// and JSON arguments and gives back text: JSON on success, "null" for no result, or "error: " and
// a message. Most tests build a configuration with only(), send one or more commands, then compare
// the answer with the configuration in memory (stored) and in the file (on_disk). FakeUpstream
// servers play the model gateways and count requests, so a test can also show that nothing was
// sent. The key below is the text that tests search answers and log messages for, and its end
// matches the masked form "sk-p****b7c3".
constexpr std::string_view provider_key = "sk-provider-secret-9e41b7c3";

// Builds a custom provider that passes the form checks, with tool text retries off. The name is
// derived from the id ("p1" becomes "Prov p1"), so a test can tell an untouched record from one
// saved by form(), which sends the name "N".
routing::ProviderConfig provider(std::string id, std::string base_url, bool enabled = true) {
    routing::ProviderConfig p;
    p.id = std::move(id);
    p.name = "Prov " + p.id;
    p.provider = "custom";
    p.base_url = std::move(base_url);
    p.api_key = std::string(provider_key);
    p.model_name = "up-model";
    p.enabled = enabled;
    p.tool_text_retry_enabled = false;
    return p;
}

// A configuration without the free channel (dismissed) and with the given providers.
std::function<void(routing::AppConfig&)> only(std::vector<routing::ProviderConfig> providers,
                                              std::optional<std::string> active = std::nullopt) {
    // Both arguments are captured by value, because the fixture runs this function after the
    // caller's temporary provider list may be gone. Providers are replaced, not appended, so the
    // test sees exactly the ones it listed.
    return [providers, active](routing::AppConfig& c) {
        c.providers = providers;
        c.experimental_zen_dismissed = true;
        c.active_provider_id = active;
        c.failover_enabled = false;
        c.workspace_rules.enabled = false;
    };
}

// Builds the arguments of save_provider. The id goes in as raw JSON, so callers pass null or a
// quoted string such as "p1" with its quotes. The extra text lands inside the input object after
// the last field, so it must begin with a comma. Nothing is escaped here.
std::string form(std::string_view id_json, std::string_view base_url, std::string_view key,
                 std::string_view extra = "") {
    return std::string(R"({"input":{"id":)") + std::string(id_json) + R"(,"name":"N","provider":"custom","base_url":")" +
           std::string(base_url) + R"(","api_key":")" + std::string(key) + R"(","model_name":"m","enabled":true)" +
           std::string(extra) + "}}";
}

// Finds a provider by exact id in a fresh copy of the configuration in memory, or returns null.
// The pointer leads into one static copy that the next call replaces, so read it before calling
// again, or copy the whole ProviderConfig when comparing before with after.
const routing::ProviderConfig* stored(CommandFixture& f, std::string_view id) {
    static routing::AppConfig copy;
    copy = f.app.config_copy();
    for (const auto& p : copy.providers)
        if (p.id == id) return &p;
    return nullptr;
}

// Loads the configuration again from the fixture's directory, so a test can tell a change that was
// persisted from one that was made in memory alone.
routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir))->config;
}

// Stores one pool, "pool-1", for the provider, holding one enabled key.
bool store_one_pool(CommandFixture& f, std::string provider_id) {
    // Goes through the gateway's own write, so the pool is known to the running state as well as
    // stored. The ids "pool-1" and "e1" and the key's ending 0042 are what later tests send back
    // when they save the pool with a masked key.
    routing::ApiKeyPoolsFile pools;
    routing::ApiKeyPool pool;
    pool.id = "pool-1";
    pool.name = "P";
    pool.provider_id = std::move(provider_id);
    routing::ApiKeyEntry entry;
    entry.id = "e1";
    entry.key = "sk-pool-secret-0042";
    entry.enabled = true;
    pool.keys = {entry};
    pools.pools = {pool};
    return gateway::write_key_pools(f.app.gateway, pools).has_value();
}

// Each row starts from a valid input and changes just what its rule looks at, so a wrong message
// points to one check.
TEST(CheckProviderInput, RulesInOrder) {
    struct Case {
        routing::ProviderInput in;
        std::optional<std::string> expected;
    };
    // Valid as a new provider: no id, every required text filled in. Rows that add an id turn it
    // into an edit of an existing one.
    auto base = [] {
        routing::ProviderInput in;
        in.name = "n";
        in.provider = "p";
        in.base_url = "https://u";
        in.api_key = "k";
        in.model_name = "m";
        return in;
    };
    std::vector<Case> cases;
    cases.push_back({base(), std::nullopt});
    { auto in = base(); in.name = "  "; cases.push_back({in, "模型名称、服务商、Base URL 和 Model Name 不能为空"}); }
    { auto in = base(); in.api_key = " "; cases.push_back({in, "新增模型配置必须填写 API Key"}); }
    { auto in = base(); in.api_key = ""; in.id = "x"; cases.push_back({in, std::nullopt}); }
    { auto in = base(); in.base_url = " https://u"; cases.push_back({in, "Base URL 必须以 http:// 或 https:// 开头"}); }
    { auto in = base(); in.base_url = "HTTPS://u"; cases.push_back({in, "Base URL 必须以 http:// 或 https:// 开头"}); }
    // 0 and 6 lie just outside the accepted range of 1 to 5, and 1 and 5 in the next loop are its
    // ends. The range is tested with retries switched on, since a count sent with retries off is
    // stored as 0.
    for (std::uint32_t n : {0u, 6u}) {
        auto in = base();
        in.tool_text_retry_enabled = true;
        in.tool_text_retry_extra = n;
        cases.push_back({in, "重试次数请填 1 到 5"});
    }
    for (std::uint32_t n : {1u, 5u}) {
        auto in = base();
        in.tool_text_retry_enabled = true;
        in.tool_text_retry_extra = n;
        cases.push_back({in, std::nullopt});
    }
    // The index is printed on failure because the rows carry no name of their own.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(routing::settings::check_provider_input(cases[i].in), cases[i].expected) << i;
}

TEST(CheckOverlayConfig, Ranges) {
    struct Case {
        double opacity, width, height;
        std::optional<std::string> expected;
    };
    const std::string opacity = "立绘不透明度需在 0.1~1.0 之间";
    const std::string size = "悬浮窗尺寸超出合理范围";
    // The first two rows show that the bounds belong to the range: opacity 0.1 and 1.0, and sizes
    // 120 by 40 and 800 by 420, all pass. NaN needs its own row because each ordered comparison
    // with it is false, so a check asking whether the value is below 0.1 or above 1.0 would let it
    // through.
    const std::vector<Case> cases = {
        {0.1, 120, 40, std::nullopt}, {1.0, 800, 420, std::nullopt}, {0.09, 198, 168, opacity},
        {0.05, 198, 168, opacity},    {std::nan(""), 198, 168, opacity}, {0.7, 801, 168, size},
        {0.7, 198, 39.9, size},       {0.7, 198, 420.1, size},
    };
    for (const auto& c : cases) {
        routing::OverlayConfig cfg;
        cfg.opacity = c.opacity;
        cfg.width = c.width;
        cfg.height = c.height;
        EXPECT_EQ(routing::check_overlay_config(cfg), c.expected) << c.opacity << " " << c.width << " " << c.height;
    }
}

TEST(SaveProvider, FormChecksAndTheStoredKey) {
    CommandFixture f(only({provider("p1", "http://127.0.0.1:9/v1")}, "p1"));
    // Installed before the first command, so the loop at the end of the test sees the messages of
    // all the saves, refused ones included.
    core::log::CaptureSink logs;
    // The first failing check answers; nothing changes.
    EXPECT_EQ(f.answer("save_provider", form("null", " https://u", "k")),
              "error: Base URL 必须以 http:// 或 https:// 开头");
    // The address is valid here, so the check of the retry count is reached; 6 is one above its
    // limit.
    EXPECT_EQ(f.answer("save_provider", form("null", "https://u", "k", R"(,"tool_text_retry_enabled":true,"tool_text_retry_extra":6)")),
              "error: 重试次数请填 1 到 5");
    // A new provider cannot take masked text as its key.
    EXPECT_EQ(f.answer("save_provider", form("null", "https://u", "sk-a****wxyz")),
              "error: API Key 是脱敏显示的文本，请填写完整的 API Key");
    // Three refused saves later there is still one provider, in memory and in the file, so a
    // refusal comes before anything is added.
    EXPECT_EQ(f.app.config_copy().providers.size(), 1u);
    EXPECT_EQ(on_disk(f).providers.size(), 1u);

    // Masked or blank key on an existing provider at its stored address keeps the stored one.
    for (const char* key : {"sk-p****b7c3", "   "}) {
        // The address differs from the stored one by a trailing slash alone and still counts as
        // the same, so the stored key may be kept.
        const std::string answer = f.answer("save_provider", form(R"("p1")", "http://127.0.0.1:9/v1/", key));
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // npos means that the answer does not begin with "error". The same test for success is
        // used throughout; comparing with 0 instead asks that the text does begin so.
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        // A successful save answers with the provider list, which must not carry the full key back
        // to the page.
        EXPECT_EQ(answer.find(provider_key), std::string::npos);
        EXPECT_EQ(stored(f, "p1")->api_key, provider_key) << key;
        EXPECT_EQ(on_disk(f).providers[0].api_key, provider_key) << key;
    }
    // Retries off store 0 whatever was sent.
    f.answer("save_provider", form(R"("p1")", "http://127.0.0.1:9", "", R"(,"tool_text_retry_enabled":false,"tool_text_retry_extra":4)"));
    // The 4 that was sent lies within 1 to 5, so it was dropped because retries are off and not
    // because it was out of range.
    EXPECT_EQ(stored(f, "p1")->tool_text_retry_extra, 0u);
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(provider_key), std::string::npos);
}

// A masked or blank key stands for the stored one, which may go on to the same scheme, host and
// port but nowhere else. The path is free to change. Otherwise, editing the address would be
// enough to have the stored key sent to another server.
TEST(SaveProvider, AKeptKeyStaysWithTheAddressItWasStoredFor) {
    CommandFixture f(only({provider("p1", "http://127.0.0.1:9/v1")}, "p1"));
    const std::string refusal = "error: API Key 是脱敏显示的文本，请填写完整的 API Key";
    struct Row {
        const char* name;
        const char* base_url;
        const char* key;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"another scheme, masked key", "https://127.0.0.1:9/v1", "sk-p****b7c3", true},
        {"another host, blank key", "http://127.0.0.2:9/v1", "", true},
        {"another host name for the same machine, masked key", "http://localhost:9/v1", "sk-p****b7c3", true},
        {"another port, masked key", "http://127.0.0.1:10/v1", "sk-p****b7c3", true},
        {"the default port in place of 9, blank key", "http://127.0.0.1/v1", "  ", true},
        {"another path on the same server, masked key", "http://127.0.0.1:9/api/v2", "sk-p****b7c3", false},
        {"the stored address, blank key", "http://127.0.0.1:9/v1/", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string answer = f.answer("save_provider", form(R"("p1")", row.base_url, row.key));
        if (row.refused) {
            EXPECT_EQ(answer, refusal);
            // Address and name are both checked, so a refusal may not save half of the form, such
            // as the new name with the old address.
            EXPECT_EQ(stored(f, "p1")->base_url, "http://127.0.0.1:9/v1");
            EXPECT_EQ(on_disk(f).providers[0].base_url, "http://127.0.0.1:9/v1");
            EXPECT_EQ(stored(f, "p1")->name, "Prov p1");
        } else {
            EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
            EXPECT_EQ(stored(f, "p1")->name, "N");
            // Back to the address the key was stored for.
            ASSERT_EQ(f.answer("save_provider", form(R"("p1")", "http://127.0.0.1:9/v1", "")).rfind("error", 0),
                      std::string::npos);
        }
        EXPECT_EQ(stored(f, "p1")->api_key, provider_key);
    }

    // A typed key may move: it is the key for the new address.
    ASSERT_EQ(f.answer("save_provider", form(R"("p1")", "http://127.0.0.2:9/v1", "sk-typed-for-the-new-one")).rfind("error", 0),
              std::string::npos);
    // The typed key replaces the stored one together with the address, so the old key does not
    // reach the new host.
    EXPECT_EQ(stored(f, "p1")->api_key, "sk-typed-for-the-new-one");
    EXPECT_EQ(stored(f, "p1")->base_url, "http://127.0.0.2:9/v1");
}

TEST(SaveProvider, ThePoolOfAProviderStaysWithItsAddress) {
    CommandFixture f(only({provider("p1", "http://127.0.0.1:9/v1")}, "p1"));
    ASSERT_TRUE(store_one_pool(f, "p1"));

    // Even with a typed provider key the pool's keys would follow the provider elsewhere.
    EXPECT_EQ(f.answer("save_provider", form(R"("p1")", "http://127.0.0.2:9/v1", "sk-typed-key")),
              "error: 该模型配置已绑定 API Key 池，池中的 key 只发往原 Base URL：请先删除该池，再更换 Base URL");
    EXPECT_EQ(stored(f, "p1")->base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(stored(f, "p1")->api_key, provider_key);
    // At the same address the form saves; once the pool is gone the provider may move.
    EXPECT_EQ(f.answer("save_provider", form(R"("p1")", "http://127.0.0.1:9/v2", "sk-typed-key")).rfind("error", 0),
              std::string::npos);
    EXPECT_EQ(f.answer("delete_api_key_pool", R"({"input":{"pool_id":"pool-1"}})"), "null");
    // The very form refused at the start now passes, which shows that the pool was the one
    // obstacle.
    EXPECT_EQ(f.answer("save_provider", form(R"("p1")", "http://127.0.0.2:9/v1", "sk-typed-key")).rfind("error", 0),
              std::string::npos);
    EXPECT_EQ(stored(f, "p1")->base_url, "http://127.0.0.2:9/v1");
}

TEST(SaveApiKeyPool, MaskedKeysStayWithTheAddressTheyWereStoredFor) {
    // Two providers share a server under different paths and the third is on another host, so
    // moving the pool between them tests the address and not the provider id.
    CommandFixture f(only({provider("near", "http://127.0.0.1:9/v1"), provider("same", "http://127.0.0.1:9/other"),
                           provider("far", "http://127.0.0.2:9/v1")},
                          "near"));
    ASSERT_TRUE(store_one_pool(f, "near"));

    // Sends the pool under the ids that store_one_pool used, so the masked key refers to an entry
    // that exists. The name of the outer field comes from routing::saved_record_key.
    auto save = [&](std::string_view provider_id, std::string_view key) {
        return f.answer("save_api_key_pool",
                        std::string(R"({"input":{")") + std::string(routing::saved_record_key) +
                            R"(":{"id":"pool-1","name":"P","providerId":")" + std::string(provider_id) +
                            R"(","keys":[{"id":"e1","key":")" + std::string(key) + R"("}]}}})");
    };
    // Returns a copy of the pool taken at the time of the call, so each check below sees the state
    // after the latest save.
    auto stored_pool = [&] { return gateway::key_pools_snapshot(f.app.gateway).pools.at(0); };
    EXPECT_EQ(save("far", "sk-p****0042"), "error: 第 1 个 key 是脱敏显示的文本，请填写完整的 key");
    // No provider is called "gone", so there is no address to compare with the stored one, and the
    // masked key is refused just as for another host.
    EXPECT_EQ(save("gone", "sk-p****0042"), "error: 第 1 个 key 是脱敏显示的文本，请填写完整的 key");
    EXPECT_EQ(stored_pool().provider_id, "near");
    EXPECT_EQ(routing::load_api_key_pools(f.app.config_dir).pools.at(0).provider_id, "near");

    // Another provider on the same server takes the stored key along; a typed key goes anywhere.
    ASSERT_EQ(save("same", "sk-p****0042").rfind("{", 0), 0u);
    EXPECT_EQ(stored_pool().provider_id, "same");
    EXPECT_EQ(stored_pool().keys.at(0).key, "sk-pool-secret-0042");
    ASSERT_EQ(save("far", "sk-typed-pool-key").rfind("{", 0), 0u);
    EXPECT_EQ(stored_pool().keys.at(0).key, "sk-typed-pool-key");
}

// The form asks for a disabled provider, yet the first one is stored enabled and becomes active,
// so that a fresh configuration has something to route to.
TEST(SaveProvider, TheFirstNewProviderIsOnAndActiveAnIdThatMatchesNothingIsNew) {
    CommandFixture f(only({}));
    auto list = parsed(f.answer("save_provider", R"({"input":{"id":null,"name":"A","provider":"custom",)"
                                                 R"("base_url":"https://a.example/v1/","api_key":"key-a","model_name":"m","enabled":false}})"));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.as_array().size(), 1u);
    const core::json::Value first = list.as_array()[0];
    const std::string first_id = first.find("id")->as_string();
    EXPECT_EQ(member(first, "enabled"), "true");
    // The id has the shape of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(RE2::FullMatch(first_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(f.app.config_copy().active_provider_id, first_id);

    // An id that matches no provider is not adopted: the entry is added under a generated id. The
    // active provider stays the first one, since there already is one.
    list = parsed(f.answer("save_provider", form(R"("nope")", "https://b.example", "key-b")));
    ASSERT_EQ(list.as_array().size(), 2u);
    EXPECT_NE(list.as_array()[1].find("id")->as_string(), "nope");
    EXPECT_EQ(f.app.config_copy().active_provider_id, first_id);
}

TEST(Providers, DeleteAndActive) {
    CommandFixture f(only({provider("a", "http://127.0.0.1:9", false), provider("b", "http://127.0.0.1:9"),
                           provider("c", "http://127.0.0.1:9")},
                          "c"));
    // "a" exists but is switched off, and gets the same message as an id that does not exist. The
    // active id must not change on a refusal.
    EXPECT_EQ(f.answer("set_active_provider", R"({"id":"a"})"), "error: 模型配置不存在或未启用");
    EXPECT_EQ(f.app.config_copy().active_provider_id, "c");
    EXPECT_EQ(f.answer("set_active_provider", R"({"id":"b"})"), "null");
    EXPECT_EQ(on_disk(f).active_provider_id, "b");

    // With the active "b" gone, the active id passes to "c". "a" comes earlier in the list but is
    // skipped because it is off. After "c" is deleted as well, just the disabled "a" is left, so
    // no provider is active.
    f.answer("delete_provider", R"({"id":"b"})");
    EXPECT_EQ(f.app.config_copy().active_provider_id, "c");
    f.answer("delete_provider", R"({"id":"c"})");
    EXPECT_EQ(f.app.config_copy().active_provider_id, std::nullopt);

    // Deleting the free channel's id (in any case) marks the channel dismissed.
    CommandFixture g;
    // Deleting matches the free channel's id without regard to case, unlike save_provider, which
    // looks the id up exactly. The mark has to reach the file to outlast a restart.
    g.answer("delete_provider", R"({"id":"VORN-FREE"})");
    EXPECT_TRUE(g.app.config_copy().experimental_zen_dismissed);
    EXPECT_TRUE(on_disk(g).experimental_zen_dismissed);

    // Switching off the active one moves the active id; on with none active takes it.
    CommandFixture h(only({provider("a", "http://127.0.0.1:9"), provider("b", "http://127.0.0.1:9")}, "a"));
    h.answer("set_provider_enabled", R"({"id":"a","enabled":false})");
    // "b" is the enabled provider that remains, so it takes over from the one switched off.
    EXPECT_EQ(h.app.config_copy().active_provider_id, "b");
    EXPECT_EQ(h.answer("set_provider_enabled", R"({"id":"zz","enabled":true})"), "error: 模型配置不存在");
}

TEST(FreeChannel, SwitchingOnNeedsTheDisclaimerAndPingsEveryRoute) {
    FakeUpstream answering;
    answering.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"ok"}}]})").repeating());
    // Only the gateway of "auto/free" answers.
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9,http://127.0.0.1:9,http://127.0.0.1:9," +
                                                     answering.origin() + ",http://127.0.0.1:9");
    CommandFixture f;
    // Puts the channel into the state of a first use: consent not given and each provider off, so
    // the next command really has to switch it on.
    f.app.config->update([](routing::AppConfig& c) {
        c.experimental_free_disclaimer_accepted = false;
        for (auto& p : c.providers) p.enabled = false;
    });
    // The text starts with a fixed code before its second colon, followed by the message for the
    // user.
    EXPECT_EQ(f.answer("set_provider_enabled", R"({"id":"vorn-free","enabled":true})"),
              "error: free_disclaimer_required:请先在模型配置 → 实验·免费通道「设置」中确认免责声明");
    f.app.config->update([](routing::AppConfig& c) { c.experimental_free_disclaimer_accepted = true; });
    ASSERT_EQ(f.answer("set_provider_enabled", R"({"id":"vorn-free","enabled":true})").rfind("error", 0),
              std::string::npos);
    const auto* p = stored(f, "vorn-free");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->enabled);
    // The channel moves to the one model whose gateway answered, and its status comes from that
    // ping. The single request shows that this route was asked once.
    EXPECT_EQ(p->model_name, "auto/free");
    EXPECT_EQ(p->status, routing::ProviderStatus::Available);
    EXPECT_EQ(answering.request_count(), 1u);

    // Saving the channel: the table's form of the model; the id lookup is exact.
    f.answer("save_provider", R"({"input":{"id":"vorn-free","name":"x","provider":"vorn-free","base_url":"https://x",)"
                              R"("api_key":"","model_name":"  KILO-AUTO/FREE ","enabled":true}})");
    // The name was sent in capitals with spaces around it; it is trimmed and lowercased to match
    // the table's spelling before it is stored.
    EXPECT_EQ(stored(f, "vorn-free")->model_name, "kilo-auto/free");
    EXPECT_EQ(f.answer("save_provider", R"({"input":{"id":"VORN-FREE","name":"x","provider":"vorn-free","base_url":"https://x",)"
                                        R"("api_key":"","model_name":"openai","enabled":true}})"),
              "error: 实验免费通道不存在");
}

TEST(FreeChannel, NoRouteAnsweringLeavesItOnButUnavailable) {
    FakeUpstream failing;
    failing.push(ScriptedResponse::json(500, R"({"error":"down"})").repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", failing.origin());
    CommandFixture f([](routing::AppConfig& c) { c.experimental_free_disclaimer_accepted = true; });
    // Switching on succeeds even though the gateway answers 500: the user's choice is kept, and
    // the failure shows up in the status and last_error instead.
    ASSERT_EQ(f.answer("set_provider_enabled", R"({"id":"vorn-free","enabled":true})").rfind("error", 0),
              std::string::npos);
    const auto* p = stored(f, "vorn-free");
    EXPECT_TRUE(p->enabled);
    EXPECT_EQ(p->status, routing::ProviderStatus::Unavailable);
    EXPECT_EQ(p->last_error, "免费实验通道暂无可用模型，请稍后重试");
    EXPECT_TRUE(p->last_checked_at.has_value());
}

TEST(FreeChannel, SingleRouteProbeTexts) {
    FakeUpstream never;
    never.push(ScriptedResponse::hang().repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", never.origin());
    commands::RuntimeOptions options = quick_options();
    // The fake gateway accepts requests and never replies, so the budget is what ends the probe.
    // 300 ms keeps the test short.
    options.commands.free_probe_budget = std::chrono::milliseconds(300);
    CommandFixture f({}, options);
    EXPECT_EQ(f.answer("probe_experimental_free_model", R"({"model":"  "})"), "error: 模型名不能为空");
    EXPECT_EQ(f.answer("probe_experimental_free_model", R"({"model":"nope"})"), "error: 未知免费路由：nope");
    // Blank and unknown names are turned down before anything is sent.
    EXPECT_EQ(never.request_count(), 0u);
    // The route is found despite the spaces and capitals, which gets the probe as far as waiting
    // for the gateway. The message repeats the name trimmed but in the case it was typed.
    EXPECT_EQ(f.answer("probe_experimental_free_model", R"({"model":" OpenAI "})"), "error: 探测未返回：OpenAI");
}

TEST(FreeChannel, AllRoutesProbeWithoutAnswersKeepsTheStatus) {
    FakeUpstream never;
    never.push(ScriptedResponse::hang().repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", never.origin());
    commands::RuntimeOptions options = quick_options();
    options.commands.free_probe_budget = std::chrono::milliseconds(300);
    CommandFixture f({}, options);
    core::log::CaptureSink logs;
    // Copied out before the command runs, because the next call to stored() replaces what the
    // pointer leads to.
    const auto before = stored(f, "vorn-free")->status;
    EXPECT_EQ(f.answer("probe_experimental_free_models"), "[]");
    // Running out of time says nothing about whether the routes work, so the status is left as it
    // was. The time of the check is recorded all the same, and a warning is logged.
    EXPECT_EQ(stored(f, "vorn-free")->status, before);
    EXPECT_TRUE(stored(f, "vorn-free")->last_checked_at.has_value());
    EXPECT_EQ(logs.find(core::log::Level::Warn, "no probe result within budget; provider status left unchanged").size(), 1u);
    auto started = logs.find(core::log::Level::Info, "fetch free model list started");
    auto finished = logs.find(core::log::Level::Info, "fetch free model list finished");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    // Returns an empty string when the event has no request_id. The pattern check below then
    // fails, so two events without an id cannot pass as a matching pair.
    auto id_of = [](const core::log::Event& e) {
        for (const auto& field : e.fields)
            if (field.name == "request_id") return std::get<std::string>(field.value);
        return std::string();
    };
    EXPECT_TRUE(RE2::FullMatch(id_of(started[0]), "[0-9]+-[0-9]+"));
    EXPECT_EQ(id_of(started[0]), id_of(finished[0]));
}

TEST(FreeChannel, RestoreAfterDeleteGivesNoConsent) {
    CommandFixture f(only({}));
    // Consent is given first, so finding it false after the restore proves that the restore took
    // it back and that it was not merely unset.
    f.app.config->update([](routing::AppConfig& c) { c.experimental_free_disclaimer_accepted = true; });
    auto list = parsed(f.answer("restore_experimental_free"));
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.as_array().empty());
    // The member helper gives the JSON text of a field, so a string comes with its quotes.
    EXPECT_EQ(member(list.as_array()[0], "id"), "\"vorn-free\"");
    EXPECT_EQ(member(list.as_array()[0], "enabled"), "false");
    const auto cfg = on_disk(f);
    EXPECT_FALSE(cfg.experimental_free_disclaimer_accepted);
    EXPECT_FALSE(cfg.experimental_zen_dismissed);
    // The restored channel is the sole provider here, but it is off, so it does not become active.
    EXPECT_EQ(cfg.active_provider_id, std::nullopt);
    EXPECT_EQ(f.answer("set_provider_enabled", R"({"id":"vorn-free","enabled":true})").rfind("error: free_disclaimer_required:", 0),
              0u);
}

TEST(TestProviderDraft, ChecksOneRequestAndTheMaskedKey) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens":1}})")
                      .repeating());
    CommandFixture f(only({provider("p1", upstream.origin() + "/v1")}, "p1"));
    // The extra fields go inside the input object, while modelName stands next to it. A draft can
    // thus name a provider_id without the helper knowing about it.
    auto draft = [&](std::string_view key, std::string_view base, std::string_view model, std::string_view extra = "") {
        return f.answer("test_provider_draft", std::string(R"({"input":{"base_url":")") + std::string(base) +
                                                   R"(","api_key":")" + std::string(key) + R"(","protocol":"openai")" +
                                                   std::string(extra) + R"(},"modelName":")" + std::string(model) + "\"}");
    };
    // Each call fills in one more field, so the messages show the order of the checks: key,
    // address, model. The masked key after that is refused because no provider_id says whose key
    // it stands for.
    EXPECT_EQ(draft(" ", " ", " "), "error: 请先填写 API Key");
    EXPECT_EQ(draft("k", " ", " "), "error: 请先填写 Base URL");
    EXPECT_EQ(draft("k", "http://x", " "), "error: 请先填写 Model Name");
    EXPECT_EQ(draft("sk-p****b7c3", upstream.origin() + "/v1", "m"),
              "error: API Key 是脱敏显示的文本，请填写完整的 API Key");
    EXPECT_EQ(upstream.request_count(), 0u);

    // The spaces around the typed key are removed before it is sent, as the Authorization header
    // below shows.
    auto report = parsed(draft(" typed-key ", upstream.origin() + "/v1", " m "));
    EXPECT_EQ(member(report, "ok"), "true");
    ASSERT_EQ(upstream.request_count(), 1u);
    auto req = upstream.last_request();
    EXPECT_EQ(req->path, "/v1/chat/completions");
    EXPECT_EQ(req->headers.get("authorization"), "Bearer typed-key");
    EXPECT_EQ(member(parsed(req->body), "max_tokens"), "64");

    // With provider_id p1 and p1's own address, the masked text is replaced by the stored key, so
    // the upstream gets the full key and not the asterisks.
    report = parsed(draft("sk-p****b7c3", upstream.origin() + "/v1", "m", R"(,"provider_id":"p1")"));
    EXPECT_EQ(member(report, "ok"), "true");
    EXPECT_EQ(upstream.last_request()->headers.get("authorization"), "Bearer " + std::string(provider_key));
    // Testing a draft stores nothing; the list still holds p1 alone.
    EXPECT_EQ(f.app.config_copy().providers.size(), 1u);
}

TEST(TestProviderDraft, AMaskedKeyIsSentOnlyToItsProvidersAddress) {
    FakeUpstream stored_at;
    stored_at.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}]})").repeating());
    FakeUpstream elsewhere;
    // Listens on a second loopback address, so the two servers differ in host as well as in port.
    elsewhere.start("127.0.0.2");
    elsewhere.push(ScriptedResponse::json(200, R"({"data":[{"id":"m"}],"choices":[{"message":{"content":"hi"}}]})")
                       .repeating());
    commands::RuntimeOptions options = quick_options();
    const std::string vendor_base = elsewhere.origin() + "/v1";
    // Sends the listing for whatever vendor is named to the other server. The base address is
    // captured by value because the options keep the function.
    options.commands.vendor_base_url = [vendor_base](std::string_view) { return std::optional<std::string>(vendor_base); };
    CommandFixture f(only({provider("p1", stored_at.origin() + "/v1")}, "p1"), options);
    const std::string refusal = "error: API Key 是脱敏显示的文本，请填写完整的 API Key";
    // The outer object is left open on purpose: the draft test appends a modelName and the closing
    // brace, the listing a brace alone.
    const std::string input = std::string(R"({"input":{"base_url":")") + elsewhere.origin() +
                              R"(/v1","api_key":"sk-p****b7c3","protocol":"openai","provider_id":"p1"})";
    EXPECT_EQ(f.answer("test_provider_draft", input + R"(,"modelName":"m"})"), refusal);
    EXPECT_EQ(f.answer("list_provider_models", input + "}"), refusal);
    // The stored address typed, but a vendor's list asked for elsewhere.
    EXPECT_EQ(f.answer("list_provider_models", std::string(R"({"input":{"base_url":")") + stored_at.origin() +
                                                   R"(/v1","api_key":"sk-p****b7c3","protocol":"openai",)"
                                                   R"("vendor_id":"deepseek","provider_id":"p1"}})"),
              refusal);
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(stored_at.request_count(), 0u);

    // At the stored address, under another path, the stored key is used.
    const std::string home = std::string(R"({"input":{"base_url":")") + stored_at.origin() +
                             R"(/api","api_key":"sk-p****b7c3","protocol":"openai","provider_id":"p1"},"modelName":"m"})";
    EXPECT_EQ(member(parsed(f.answer("test_provider_draft", home)), "ok"), "true");
    ASSERT_EQ(stored_at.request_count(), 1u);
    EXPECT_EQ(stored_at.last_request()->headers.get("authorization"), "Bearer " + std::string(provider_key));
}

TEST(ListProviderModels, VendorsAndOrder) {
    FakeUpstream typed;
    typed.push(ScriptedResponse::json(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})").repeating());
    FakeUpstream vendor;
    vendor.push(ScriptedResponse::json(200, R"({"data":[{"id":"v1"}]})").repeating());
    commands::RuntimeOptions options = quick_options();
    const std::string vendor_base = vendor.origin() + "/v1";
    options.commands.vendor_base_url = [vendor_base](std::string_view) { return std::optional<std::string>(vendor_base); };
    CommandFixture f(only({}), options);
    auto list = [&](std::string_view vendor_json, std::string_view protocol = "openai") {
        return f.answer("list_provider_models", std::string(R"({"input":{"base_url":")") + typed.origin() +
                                                    R"(/v1","api_key":"k","protocol":")" + std::string(protocol) +
                                                    R"(","vendor_id":)" + std::string(vendor_json) + "}}");
    };
    // This vendor is answered from a fixed rule before any request, although the hook above would
    // supply an address for it.
    EXPECT_EQ(list(R"("baichuan")"), "error: 该服务商需手动填写 Model Name，暂无公开模型列表接口");
    EXPECT_EQ(typed.request_count() + vendor.request_count(), 0u);
    // For a known vendor the list comes from the vendor's address and the typed one is ignored.
    // The next line shows that the protocol does not alter this.
    EXPECT_EQ(list(R"("deepseek")"), R"(["v1"])");
    EXPECT_EQ(list(R"("deepseek")", "anthropic"), R"(["v1"])");
    // Vendor ids are matched with their exact case, so "DeepSeek" counts as no vendor and the
    // typed address is asked. Its b, a, b comes back sorted as a, b, b, with the repeat kept.
    EXPECT_EQ(list(R"("DeepSeek")"), R"(["a","b","b"])");
    EXPECT_EQ(list("null"), R"(["a","b","b"])");
}

TEST(ModelRegistry, ListingKeepsFlagsAndGrowsOnly) {
    FakeUpstream upstream;
    // Three single answers, used up in order by the three listings below; the last one leaves m2
    // out.
    upstream.push(ScriptedResponse::json(200, R"({"data":[{"id":"m2"},{"id":"m1"}]})"));
    upstream.push(ScriptedResponse::json(200, R"({"data":[{"id":"m2"},{"id":"m1"}]})"));
    upstream.push(ScriptedResponse::json(200, R"({"data":[{"id":"m1"}]})"));
    CommandFixture f(only({provider("p", upstream.origin() + "/v1")}, "p"));
    core::log::CaptureSink logs;
    auto first = parsed(f.answer("list_model_registry", R"({"input":{"provider_id":"p"}})"));
    ASSERT_TRUE(first.is_array());
    ASSERT_EQ(first.as_array().size(), 2u);
    // An entry's id is the provider id and the model name joined by "::". The answer is sorted by
    // name, since upstream sent m2 first.
    EXPECT_EQ(member(first.as_array()[0], "id"), "\"p::m1\"");
    EXPECT_EQ(member(first.as_array()[1], "id"), "\"p::m2\"");

    // Switched off, m1 stays off when listed again; the finish event counts the enabled ones.
    EXPECT_EQ(f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m1","enabled":false}})"), "null");
    // Drops the events of the first listing, so exactly one finish event is left to look at.
    logs.clear();
    auto second = parsed(f.answer("list_model_registry", R"({"input":{"provider_id":"p"}})"));
    ASSERT_EQ(second.as_array().size(), 2u);
    EXPECT_EQ(member(second.as_array()[0], "enabled"), "false");
    EXPECT_EQ(member(second.as_array()[1], "enabled"), "true");
    auto finished = logs.find(core::log::Level::Info, "fetch upstream model list finished");
    ASSERT_EQ(finished.size(), 1u);
    // Left empty when the event lacks the field, which then fails the comparison. The expected 1
    // is m2, since m1 was switched off.
    std::optional<std::uint64_t> enabled_count;
    for (const auto& field : finished[0].fields)
        if (field.name == "enabled_count") enabled_count = std::get<std::uint64_t>(field.value);
    EXPECT_EQ(enabled_count, 1u);

    // m2 no longer listed upstream: left out of the answer, kept in the file.
    auto third = parsed(f.answer("list_model_registry", R"({"input":{"provider_id":"p"}})"));
    ASSERT_EQ(third.as_array().size(), 1u);
    EXPECT_EQ(member(third.as_array()[0], "id"), "\"p::m1\"");
    const auto file = routing::load_model_registry(f.app.config_dir);
    EXPECT_EQ(file.entries.size(), 2u);  // m2 stays in the file
    EXPECT_EQ(f.answer("list_model_registry", R"({"input":{"provider_id":"nope"}})"), "error: 未找到服务商: nope");
    EXPECT_FALSE(logs.find(core::log::Level::Warn, "fetch upstream model list: provider not found").empty());

    // The free channel's models come from its table, without a request.
    CommandFixture g;
    // The requests so far are remembered, so that equality afterwards shows that the free
    // channel's listing sent none.
    const std::size_t before = upstream.request_count();
    auto free = parsed(g.answer("list_model_registry", R"({"input":{"provider_id":"vorn-free"}})"));
    ASSERT_TRUE(free.is_array());
    EXPECT_EQ(free.as_array().size(), routing::settings::free_route_count);
    EXPECT_EQ(upstream.request_count(), before);
}

TEST(ModelRegistry, ListingPastTheLimitIsTheTimeoutText) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::hang().repeating());
    commands::RuntimeOptions options = quick_options();
    // Shortens the limit so that the hanging upstream reaches it quickly. The message is a fixed
    // text and speaks of 25 seconds even so.
    options.commands.registry_limit = std::chrono::milliseconds(300);
    CommandFixture f(only({provider("p", upstream.origin() + "/v1")}, "p"), options);
    core::log::CaptureSink logs;
    EXPECT_EQ(f.answer("list_model_registry", R"({"input":{"provider_id":"p"}})"),
              "error: 获取模型列表超时（25 秒），请检查网络或稍后重试");
    EXPECT_EQ(logs.find(core::log::Level::Warn, "fetch upstream model list timed out").size(), 1u);
}

TEST(ProbeModels, RepeatsFreeToolsAndTheRegistry) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens":2}})")
                      .repeating());
    CommandFixture f(only({provider("p", upstream.origin() + "/v1")}, "p"));
    auto answer = parsed(f.answer("probe_models", R"({"input":{"provider_id":"p","model_names":["a","b","a"]}})"));
    // The repeated "a" is probed again, giving three requests, but answer and registry hold one
    // entry per name, in order of first appearance: a, b.
    EXPECT_EQ(upstream.request_count(), 3u);
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.as_array().size(), 2u);
    EXPECT_EQ(member(answer.as_array()[0], "modelName"), "\"a\"");
    EXPECT_EQ(member(answer.as_array()[1], "modelName"), "\"b\"");
    EXPECT_EQ(routing::load_model_registry(f.app.config_dir).entries.size(), 2u);
    // An empty list of names is answered before the provider is looked up, so even an unknown id
    // gives an empty list and not an error.
    EXPECT_EQ(f.answer("probe_models", R"({"input":{"provider_id":"zz","model_names":[]}})"), "[]");
    EXPECT_EQ(f.answer("probe_models", R"({"input":{"provider_id":"zz","model_names":["a"]}})"), "error: 未找到服务商: zz");
}

TEST(TestProviderModels, FreeChannelAndUnknownIds) {
    CommandFixture f;
    f.app.config->update([](routing::AppConfig& c) {
        // Gives the channel's id another spelling. The command still recognises it as the free
        // channel when asked with that same spelling, while "vorn-FREE" finds no provider, because
        // ids are looked up with exact case.
        for (auto& p : c.providers)
            if (routing::is_free_channel(p)) p.id = "Vorn-Free";
    });
    EXPECT_EQ(f.answer("test_provider_models", R"({"id":"Vorn-Free"})"),
              "error: 实验免费通道请使用 probe_experimental_free_models");
    EXPECT_EQ(f.answer("test_provider_models", R"({"id":"vorn-FREE"})"), "error: 模型配置不存在");
}

TEST(TestProviderModels, FailuresHaveALatencyAndNoSpeed) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(500, R"({"error":"x"})").repeating());
    CommandFixture f(only({provider("p", upstream.origin() + "/v1")}, "p"));
    // Puts m1 into the registry, so that there is an enabled model for the test run to pick up.
    f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m1","enabled":true}})");
    auto results = parsed(f.answer("test_provider_models", R"({"id":"p"})"));
    ASSERT_TRUE(results.is_array());
    ASSERT_EQ(results.as_array().size(), 1u);
    EXPECT_EQ(member(results.as_array()[0], "available"), "false");
    // A failed request still took measurable time, so it has a latency, but without generated
    // tokens there is no speed to report.
    EXPECT_NE(member(results.as_array()[0], "latencyMs"), "null");
    EXPECT_EQ(member(results.as_array()[0], "tokensPerSec"), "null");
    EXPECT_EQ(routing::load_model_registry(f.app.config_dir).entries.size(), 1u);
}

// A ten-name JSON array "n0" .. "n9".
std::string ten_names() {
    std::string out = "[";
    // Each name but the first is preceded by a comma, which keeps the array valid JSON.
    for (int i = 0; i < 10; ++i) out += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
    return out + "]";
}

constexpr std::string_view chat_ok = R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens":2}})";

TEST(ProbeModels, AtMostThreeInFlightAndTestProviderModelsFour) {
    // Every answer comes late, so the runs overlap as far as they are allowed to.
    auto slow = ScriptedResponse::json(200, std::string(chat_ok)).repeating();
    // Without the delay a request could finish before the next one starts, and the peak would stay
    // below the limit. With ten names and 150 ms each, three at a time takes about four rounds.
    slow.head_delay = std::chrono::milliseconds(150);
    FakeUpstream probed_upstream;
    probed_upstream.push(slow);
    CommandFixture f(only({provider("p", probed_upstream.origin() + "/v1")}, "p"));

    auto probed = parsed(f.answer("probe_models", R"({"input":{"provider_id":"p","model_names":)" + ten_names() + "}}"));
    ASSERT_TRUE(probed.is_array());
    EXPECT_EQ(probed.as_array().size(), 10u);
    EXPECT_EQ(probed_upstream.request_count(), 10u);
    // An exact match and not an upper bound: the probes must overlap up to three and go no
    // further.
    EXPECT_EQ(probed_upstream.most_in_flight(), 3u);

    // The ten probed names are now enabled registry entries of "p".
    FakeUpstream tested_upstream;
    tested_upstream.push(slow);
    // A second server starts with its counters at zero, so the requests and the peak of this run
    // do not mix with those of the probes.
    f.app.config->update([&](routing::AppConfig& c) { c.providers[0].base_url = tested_upstream.origin() + "/v1"; });
    auto tested = parsed(f.answer("test_provider_models", R"({"id":"p"})"));
    ASSERT_TRUE(tested.is_array());
    EXPECT_EQ(tested.as_array().size(), 10u);
    EXPECT_EQ(tested_upstream.request_count(), 10u);
    EXPECT_EQ(tested_upstream.most_in_flight(), 4u);
}

TEST(ProbeModels, AFreeRouteRefusingToolsIsChatOnly) {
    // "openai" is on the fifth gateway, which chats but refuses tools; the channel's current
    // model is on the first, which would call them.
    FakeUpstream calling;
    // Answers a request with a proper tool call. If the probe went to this gateway by mistake, the
    // model would look capable of tools.
    calling.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c","type":"function",)"
                                             R"("function":{"name":"get_weather","arguments":"{}"}}]}}]})")
                     .repeating());
    FakeUpstream refusing;
    // The first request, a plain chat, succeeds; each later one is refused with 400. The probe
    // must therefore ask for chat before it asks for tools.
    refusing.push(ScriptedResponse::json(200, std::string(chat_ok)));
    refusing.push(ScriptedResponse::json(400, R"({"error":{"message":"tools are not supported"}})").repeating());
    const std::string others = calling.origin();
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS",
                      others + "," + others + "," + others + "," + others + "," + refusing.origin());
    CommandFixture f([](routing::AppConfig& c) {
        c.experimental_free_disclaimer_accepted = true;
        for (auto& p : c.providers)
            if (routing::is_free_channel(p)) {
                // Sets the channel's current model to one on another gateway than the probed
                // "openai", and applies its route so that address and model agree.
                p.model_name = "kilo-auto/free";
                routing::settings::apply_free_route(p);
            }
    });
    auto answer = parsed(f.answer("probe_models", R"({"input":{"provider_id":"vorn-free","model_names":["openai"]}})"));
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.as_array().size(), 1u);
    const auto* probe = answer.as_array()[0].find("lastProbe");
    ASSERT_NE(probe, nullptr);
    // A refusal of tools does not make the model fail: it stays ok and is marked as chat only.
    EXPECT_EQ(member(*probe, "ok"), "true");
    EXPECT_EQ(member(*probe, "chatOnly"), "true");
    EXPECT_EQ(refusing.request_count(), 2u);
    // The two requests went to the gateway of the probed model and none to that of the channel's
    // current model.
    EXPECT_EQ(calling.request_count(), 0u);
}

TEST(ModelRegistry, TwoSwitchesAndAProbeAtOnceAllLand) {
    auto slow = ScriptedResponse::json(200, std::string(chat_ok)).repeating();
    // Holds the probe open for 300 ms, so both switches can be made while it is still waiting.
    slow.head_delay = std::chrono::milliseconds(300);
    FakeUpstream upstream;
    upstream.push(slow);
    CommandFixture f(only({provider("p", upstream.origin() + "/v1")}, "p"));
    // Both models start out enabled, so finding them disabled at the end can come only from the
    // two switches.
    for (const char* m : {"m1", "m2"})
        ASSERT_EQ(f.answer("set_model_enabled", std::string(R"({"input":{"provider_id":"p","model_name":")") + m +
                                                    R"(","enabled":true}})"),
                  "null");

    std::string probe_answer;
    std::thread probing([&] {
        probe_answer = f.answer("probe_models", R"({"input":{"provider_id":"p","model_names":["m1","m2"]}})");
    });
    // Waits until the probe has reached the upstream, so the switches fall in the middle of it and
    // not before it starts.
    ASSERT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(10)));
    std::string off1, off2;
    std::thread first([&] {
        off1 = f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m1","enabled":false}})");
    });
    std::thread second([&] {
        off2 = f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m2","enabled":false}})");
    });
    // The threads write to separate strings, and these are read after the joins, so they need no
    // lock.
    first.join();
    second.join();
    probing.join();
    EXPECT_EQ(off1, "null");
    EXPECT_EQ(off2, "null");
    ASSERT_EQ(probe_answer.rfind("[", 0), 0u) << probe_answer;

    // File and memory are both checked. Each entry must show the switch (off) and the probe's
    // result. If the probe wrote back the entries as it had read them at its start, the models
    // would be enabled again; if a switch did the same, a result could be lost.
    for (const auto& entries : {routing::load_model_registry(f.app.config_dir).entries,
                                f.app.gateway->stores.model_registry.read()}) {
        ASSERT_EQ(entries.size(), 2u);
        for (const auto& e : entries) {
            EXPECT_FALSE(e.enabled) << e.id;
            ASSERT_TRUE(e.last_probe.has_value()) << e.id;
            EXPECT_TRUE(e.last_probe->ok) << e.id;
        }
    }
}

TEST(ModelRegistry, AFailingWriteAnswersItsTextAndChangesNothing) {
    CommandFixture f(only({provider("p", "http://127.0.0.1:9/v1")}, "p"));
    ASSERT_EQ(f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m1","enabled":true}})"), "null");
    const fs::path file = f.app.config_dir / "model-registry.json";
    const std::string before = core::fs::read_file(file).value();

    // Makes the step that puts the new file in place fail for this file name. The setting is
    // global, so it is cleared right after the command and before the checks.
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename, "model-registry.json");
    const std::string failed =
        f.answer("set_model_enabled", R"({"input":{"provider_id":"p","model_name":"m1","enabled":false}})");
    core::fs::test_hooks::fail_at(std::nullopt);
    EXPECT_EQ(failed, "error: 无法替换 " + file.string());
    // The old file must be intact byte for byte, and the held entry still enabled: memory may not
    // run ahead of a file that could not be written.
    EXPECT_EQ(core::fs::read_file(file).value(), before);
    const auto held = f.app.gateway->stores.model_registry.read();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].enabled);
}

TEST(FreeChannel, AFailingSaveAfterTheProbeIsWarnedAndAnswered) {
    FakeUpstream answering;
    answering.push(ScriptedResponse::json(200, std::string(chat_ok)).repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", answering.origin());
    CommandFixture f([](routing::AppConfig& c) { c.experimental_free_disclaimer_accepted = true; });
    core::log::CaptureSink logs;
    // Set after the fixture is built, so that its own setup is not affected and the failure hits
    // the save that follows the probe.
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename, "config.toml");
    const std::string failed = f.answer("probe_experimental_free_models");
    core::fs::test_hooks::fail_at(std::nullopt);
    const std::string expected = "error: 无法重命名配置文件 " + (f.app.config_dir / "config.toml").string();
    EXPECT_EQ(failed, expected);
    auto warned = logs.find(core::log::Level::Warn, "fetch free model list failed to persist provider status");
    ASSERT_EQ(warned.size(), 1u);
    // The logged error is the answer without its leading "error: ", which is the seven characters
    // that substr(7) skips.
    bool has_error = false;
    for (const auto& field : warned[0].fields)
        if (field.name == "error") has_error = std::get<std::string>(field.value) == expected.substr(7);
    EXPECT_TRUE(has_error);
    // A run whose result could not be saved is not reported as finished.
    EXPECT_TRUE(logs.find(core::log::Level::Info, "fetch free model list finished").empty());
}

// Writes a fresh cached answer for `model`'s route: answering, at the given speed.
void cache_route(const fs::path& config_dir, std::string_view model, double tokens_per_sec) {
    const fs::path file = routing::probe::probe_cache_path(config_dir);
    // Loads what is already cached and adds to it, so entries for other routes survive the save. A
    // row is stored under the model and a fingerprint of its address; a model that is not among
    // the targets adds nothing.
    auto cache = routing::probe::load_probe_cache(file);
    for (const auto& target : routing::probe::free_route_targets()) {
        if (target.model != model) continue;
        routing::FreeRouteRow row;
        row.model = std::string(model);
        row.ok = true;
        row.latency_ms = 5;
        row.tokens_per_sec = tokens_per_sec;
        routing::probe::probe_cache_insert(cache, model, routing::probe::route_fingerprint(target.base_url, model), row);
    }
    routing::probe::save_probe_cache(file, cache);
}

TEST(FreeChannel, SingleRouteProbeRotatesOnlyWhenRotationIsOn) {
    FakeUpstream answering;
    answering.push(ScriptedResponse::json(200, std::string(chat_ok)).repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", answering.origin());
    // Each round has its own fixture, so the second starts from the same provider state as the
    // first and differs in the rotation switch alone.
    for (const bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "rotation on" : "rotation off");
        CommandFixture f([rotate](routing::AppConfig& c) {
            c.experimental_free_disclaimer_accepted = true;
            c.experimental_free_auto_rotate = rotate;
            for (auto& p : c.providers)
                if (routing::is_free_channel(p)) {
                    p.enabled = true;
                    p.model_name = "openai";
                    routing::settings::apply_free_route(p);
                    // Starts from values that a successful probe would be expected to clear, so it
                    // shows whether the command touched them.
                    p.status = routing::ProviderStatus::Unavailable;
                    p.last_error = "earlier failure";
                    p.last_checked_at.reset();
                }
        });
        // Another route answered much faster a moment ago.
        cache_route(f.app.config_dir, "kilo-auto/free", 1e9);
        // A full copy, because the later call to stored() overwrites the object that the pointer
        // leads to.
        const routing::ProviderConfig before = *stored(f, "vorn-free");

        auto row = parsed(f.answer("probe_experimental_free_model", R"({"model":"openai"})"));
        ASSERT_TRUE(row.is_object());
        EXPECT_EQ(member(row, "name"), "\"openai\"");
        EXPECT_EQ(member(row, "available"), "true");
        const routing::ProviderConfig after = *stored(f, "vorn-free");
        ASSERT_TRUE(after.last_checked_at.has_value());
        // With the time of the check set back, comparing the whole record shows that a probe
        // without rotation changes nothing else: the old status and error stay although the route
        // answered.
        routing::ProviderConfig unchanged = after;
        unchanged.last_checked_at = before.last_checked_at;
        if (!rotate) {
            EXPECT_EQ(unchanged, before);
        } else {
            EXPECT_EQ(after.model_name, "kilo-auto/free");
            EXPECT_EQ(after.status, routing::ProviderStatus::Available);
            EXPECT_EQ(after.last_error, std::nullopt);
            // The expected address is worked out by applying the free route to the old record, so
            // the test holds no copy of the route table.
            routing::ProviderConfig moved = before;
            moved.model_name = "kilo-auto/free";
            routing::settings::apply_free_route(moved);
            EXPECT_EQ(after.base_url, moved.base_url);
        }
        // The file must name the same model as memory, whether the channel rotated or not.
        const auto saved = on_disk(f);
        for (const auto& p : saved.providers) {
            if (p.id == "vorn-free") {
                EXPECT_EQ(p.model_name, after.model_name);
            }
        }
    }
}

}  // namespace
}  // namespace vorn::test
