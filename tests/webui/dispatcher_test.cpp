// The web's command table through the real server and a real token: the argument forms and
// their texts, the names the web refuses, the commands kept to this machine, and the answers.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "commands/registry.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "routing/settings/config_file.hpp"
#include "webui/dispatcher.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using core::json::Value;

routing::ProviderConfig provider(std::string id, std::string key) {
    routing::ProviderConfig p;
    p.id = id;
    p.name = "Provider " + id;
    p.provider = "openai";
    p.base_url = "http://127.0.0.1:9/v1";
    p.api_key = std::move(key);
    p.model_name = "m";
    p.enabled = true;
    return p;
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class DispatcherTest : public WebUiTest {
protected:
    void SetUp() override {
        make_runtime([](routing::AppConfig& c) {
            c.providers = {provider("p1", "sk-secret-one-0123456789"), provider("p2", "sk-secret-two-0123456789")};
        });
        start();
        token = login("mint-proxy-tok");
        ASSERT_FALSE(token.empty());
    }

    // The command's answer as a JSON value.
    Value run(std::string_view cmd, std::string_view args, const char* peer = nullptr) {
        std::string body = std::string(R"({"cmd":)") + core::json::quoted(cmd) + R"(,"args":)" + std::string(args) + "}";
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
        if (peer) headers.emplace_back("x-test-peer", peer);
        auto r = post_json("/api/invoke", body, headers);
        EXPECT_EQ(r.status, 200) << cmd << " " << r.body;
        for (const std::string& secret : {"sk-secret-one-0123456789", "sk-secret-two-0123456789"})
            EXPECT_EQ(r.body.find(secret), std::string::npos) << cmd << ": a provider key in clear";
        auto v = core::json::parse(r.body);
        return v ? *v : Value();
    }
    std::string error_of(std::string_view cmd, std::string_view args, const char* peer = nullptr) {
        Value v = run(cmd, args, peer);
        const std::string* e = v.get_string("error");
        return e ? *e : "(no error: " + core::json::write(v) + ")";
    }

    std::vector<std::string> provider_ids() {
        std::vector<std::string> ids;
        for (const auto& p : app->app.config_copy().providers) ids.push_back(p.id);
        return ids;
    }
    std::vector<std::string> stored_provider_ids() {
        auto loaded = routing::settings::load_config(app->app.config_file);
        std::vector<std::string> ids;
        if (loaded)
            for (const auto& p : loaded->config.providers) ids.push_back(p.id);
        return ids;
    }

    std::string token;
};

TEST_F(DispatcherTest, WholeArgumentForms) {
    // Each form names p1; the provider is put back between rows.
    for (std::string_view form : {R"({"id":"p1"})", R"("p1")", R"({"arg":"p1"})", R"({"value":"p1"})"}) {
        Value v = run("delete_provider", form);
        EXPECT_EQ(v.find("ok")->as_bool(), true) << form << " " << core::json::write(v);
        EXPECT_FALSE(holds(stored_provider_ids(), "p1")) << form;
        EXPECT_TRUE(holds(stored_provider_ids(), "p2")) << form;
        save_config([](routing::AppConfig& c) { c.providers.insert(c.providers.begin(), provider("p1", "sk-secret-one-0123456789")); });
    }
    // Two members: the whole object is the payload, and no text.
    EXPECT_TRUE(error_of("delete_provider", R"({"id":"p1","x":1})").starts_with("参数格式错误: ")) ;
    EXPECT_TRUE(holds(provider_ids(), "p1")) << "nothing deleted";
    EXPECT_TRUE(error_of("delete_provider", "{}").starts_with("参数格式错误: "));
}

TEST_F(DispatcherTest, ArgumentTexts) {
    struct Case {
        const char* cmd;
        const char* args;
        std::string want;  // the error, or its start when it ends in "…"
    } cases[] = {
        {"store_install_skill", "{}", "缺少参数: skillId/skill_id"},
        {"store_install_skill", "null", "缺少参数: skillId/skill_id"},
        {"store_install_skill", R"({"skillId":null,"skill_id":"s"})", "参数格式错误: …"},
        {"read_logs", "-1", "参数格式错误: …"},
        {"read_logs", "2.5", "参数格式错误: …"},
        {"read_logs", R"({"lines":"10"})", "参数格式错误: …"},
        {"store_update_repo", R"({"repoId":"r","weight":3000000000})", "参数格式错误: …"},
        {"store_update_repo", R"({"repo_id":"r","enabled":"yes"})", "参数格式错误: …"},
        {"store_add_repo", R"({"url":"  ","branch":"main","owner":"o"})", "请填写完整 git 地址"},
        {"store_add_repo", R"({"branch":"main"})", "缺少参数: url"},
        {"store_mount_skills", R"({"skillIds":["a"],"agent_ids":"x"})", "参数格式错误: …"},
        {"set_maintenance_settings", R"({"input":5})", "参数格式错误: …"},
        {"set_maintenance_settings", R"({"input":{"log_retention_days":"x"}})", "参数格式错误: …"},
        {"save_provider", "{}", "缺少参数: input"},
        {"save_provider", R"({"input":{"name":5}})", "参数格式错误: …"},
        {"add_discovered_agents", R"({"items":[1]})", "参数格式错误: …"},
        {"check_app_update", "null", "WebUI 不支持命令: check_app_update"},
        {"List_providers", "null", "WebUI 不支持命令: List_providers"},
        {"me_status", "null", "WebUI 不支持命令: me_status"},
        {"get_webui_settings", "null", "WebUI 不支持命令: get_webui_settings"},
        {" list_providers", "null", "WebUI 不支持命令:  list_providers"},
    };
    for (const auto& c : cases) {
        std::string got = error_of(c.cmd, c.args);
        if (c.want.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
                << c.cmd << " " << c.args << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.cmd << " " << c.args;
    }
}

// Every file under a folder, with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) {
            files[it->path().string()] = "<" + std::to_string(static_cast<int>(it->status().type())) + ">";
            continue;
        }
        auto bytes = core::fs::read_file(it->path());
        files[it->path().string()] = bytes ? *bytes : std::string("<unreadable>");
    }
    return files;
}

TEST_F(DispatcherTest, CommandsKeptToThisMachine) {
    const char* kept[] = {
        "install_clients_env",      "uninstall_clients_env",    "repair_clients_env",
        "set_auto_takeover",        "save_takeover_profile",    "delete_takeover_profile",
        "apply_takeover_profile",   "release_takeover_profile", "set_takeover_settings_path",
        "parse_takeover_config_path", "add_discovered_agents",  "store_mount_skill",
        "store_unmount_skill",      "store_mount_skills",       "store_unmount_skills",
        "store_create_local_skill", "store_set_settings",
    };
    const auto before = snapshot(app->home.path());
    for (const char* name : kept) {
        EXPECT_TRUE(webui::local_only_command(name)) << name;
        // Refused before the arguments are read: bad arguments do not change the answer.
        EXPECT_EQ(error_of(name, R"({"client":"codex","profileId":"p","input":{},"items":[]})", "10.0.0.5"),
                  std::string("此命令仅允许在本机使用: ") + name);
        EXPECT_EQ(error_of(name, "42", "10.0.0.5"), std::string("此命令仅允许在本机使用: ") + name);
    }
    EXPECT_EQ(snapshot(app->home.path()), before) << "nothing written for another machine";
    // Their reading neighbours stay open.
    for (const char* open : {"list_takeover_profiles", "preview_takeover", "get_clients_env_status", "discover_agents",
                             "store_list_repos", "list_providers"})
        EXPECT_FALSE(error_of(open, R"({"profileId":"p","query":""})", "10.0.0.5").starts_with("此命令仅允许在本机使用"))
            << open;
    // From this machine the arguments are read as usual.
    EXPECT_EQ(error_of("delete_takeover_profile", "{}"), "缺少参数: profileId/profile_id");
}

TEST_F(DispatcherTest, AnswersOfTheTable) {
    EXPECT_EQ(webui::web_command_names().size(), 98u);

    // A list of records, keys ascending at every level, no key in clear.
    Value providers = run("list_providers", "null");
    ASSERT_EQ(providers.find("ok")->as_bool(), true) << core::json::write(providers);
    const core::json::Array* list = providers.find("data")->if_array();
    ASSERT_NE(list, nullptr);
    ASSERT_FALSE(list->empty());
    for (const Value& p : *list) EXPECT_EQ(core::json::write(p), core::json::write(p, core::json::Style::Sorted));

    // The repository list itself: records without the views' label and count.
    Value repos = run("store_list_repos", "null");
    ASSERT_EQ(repos.find("ok")->as_bool(), true) << core::json::write(repos);
    const core::json::Array* entries = repos.find("data")->if_array();
    ASSERT_NE(entries, nullptr);
    ASSERT_FALSE(entries->empty());
    for (const Value& r : *entries) {
        EXPECT_NE(r.find("clone_url"), nullptr);
        EXPECT_EQ(r.find("label"), nullptr);
        EXPECT_EQ(r.find("skill_count"), nullptr);
    }

    // An empty list.
    EXPECT_EQ(core::json::write(run("list_experimental_free_probe_cache", "null")), R"({"ok":true,"data":[]})");

    // Records saved from the web's input forms; pool keys come back masked.
    Value pool = run("save_api_key_pool",
                     R"({"input":{"spec":{"name":"A","providerId":"p1","keys":[{"key":"sk-pool-key-0123456789"}]}}})");
    ASSERT_EQ(pool.find("ok")->as_bool(), true) << core::json::write(pool);
    Value pools = run("list_api_key_pools", "null");
    ASSERT_EQ(pools.find("ok")->as_bool(), true) << core::json::write(pools);
    EXPECT_EQ(core::json::write(pools).find("sk-pool-key-0123456789"), std::string::npos) << "a pool key in clear";
    EXPECT_EQ(core::json::write(pool).find("sk-pool-key-0123456789"), std::string::npos) << "a pool key in clear";
    Value box = run("save_strategy_box",
                    R"({"input":{"spec":{"name":"Box","publicModelId":"team","mode":"priority",)"
                    R"("members":[{"providerId":"p1","modelName":"m","weight":0}]}}})");
    ASSERT_EQ(box.find("ok")->as_bool(), true) << core::json::write(box);
    Value boxes = run("list_strategy_boxes", "null");
    ASSERT_NE(boxes.find("data")->if_array(), nullptr);
    ASSERT_EQ(boxes.find("data")->if_array()->size(), 1u);
    EXPECT_EQ(*boxes.pointer("/data/0/publicModelId")->if_string(), "team");

    // A command that answers nothing: null data.
    Value stopped = run("stop_gateway", "null");
    EXPECT_EQ(core::json::write(stopped), R"({"ok":true,"data":null})");
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// A registry of stand-ins that note the arguments they are handed: the web's own rules are
// checked apart from the commands behind them.
class WebRulesTest : public WebUiTest {
protected:
    void SetUp() override {
        auto note = [this](std::string name, std::function<commands::CommandOutcome(const Value&)> answer) {
            commands::CommandSpec spec;
            spec.name = name;
            spec.handler = [this, name, answer](commands::CommandCall, Value args)
                -> boost::asio::awaitable<commands::CommandOutcome> {
                {
                    std::lock_guard lock(mutex);
                    handed[name] = core::json::write_sorted(args);
                }
                co_return answer(args);
            };
            registry->add(std::move(spec));
        };
        auto echo = [](const Value& args) -> commands::CommandOutcome { return args; };
        for (const char* name : {"read_logs", "install_clients_env", "uninstall_clients_env", "store_add_repo",
                                 "store_unmount_skill", "store_install_skill", "probe_experimental_free_model",
                                 "delete_provider", "set_failover", "store_mount_skills"})
            note(name, echo);
        note("store_test_repo", [](const Value&) -> commands::CommandOutcome { return std::unexpected("git failed"); });
        note("store_refresh_repo", [](const Value&) -> commands::CommandOutcome {
            return core::json::parse(R"([{"id":"r","skill_count":2}])").value();
        });
        note("store_list_catalog", [](const Value&) -> commands::CommandOutcome {
            return core::json::parse(R"([{"name":"PDF tools","description":"x"},{"name":"Docs","description":"reads pdf"},)"
                                     R"({"name":"my-pdf","description":""},{"name":"Ｐｄｆ wide","description":""}])")
                .value();
        });
        webui::WebUiOptions options;
        auto kept = registry;
        options.dispatcher = [kept](commands::AppRuntime rt, std::string name, Value args, http::Peer peer) {
            return webui::dispatch_web_command(*kept, std::move(rt), std::move(name), std::move(args), std::move(peer));
        };
        start(std::move(options));
        token = login("mint-proxy-tok");
        ASSERT_FALSE(token.empty());
    }

    std::string answer(std::string_view cmd, std::string_view args) {
        std::string body = std::string(R"({"cmd":)") + core::json::quoted(cmd) + R"(,"args":)" + std::string(args) + "}";
        return invoke(token, body).body;
    }
    std::string handed_to(const std::string& name) {
        std::lock_guard lock(mutex);
        auto it = handed.find(name);
        return it == handed.end() ? "(not called)" : it->second;
    }

    std::shared_ptr<commands::CommandRegistry> registry = std::make_shared<commands::CommandRegistry>();
    std::mutex mutex;
    std::map<std::string, std::string> handed;
    std::string token;
};

TEST_F(WebRulesTest, ArgumentsReachTheCommandUnderItsKeys) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* handed;
    } cases[] = {
        {"read_logs", "100000", R"({"lines":500})"},
        {"read_logs", R"({"value":7})", R"({"lines":7})"},
        {"install_clients_env", R"({"client":" Codex "})", R"({"autoStart":false,"client":"codex"})"},
        {"install_clients_env", R"({"client":"  ","auto_start":true})", R"({"autoStart":true,"client":"claude"})"},
        {"install_clients_env", R"({"autoStart":null})", R"({"autoStart":false,"client":"claude"})"},
        {"install_clients_env", "null", R"({"autoStart":false,"client":"claude"})"},
        {"uninstall_clients_env", R"({"client":"  "})", R"({"client":"all"})"},
        {"store_add_repo", R"({"url":" ","branch":"main","owner":" o ","repo":"r"})",
         R"({"branch":"main","url":"o/r","weight":0})"},
        {"store_add_repo", R"({"url":" https://h/x/y","branch":"b","weight":3,"owner":"o"})",
         R"({"branch":"b","url":" https://h/x/y","weight":3})"},
        {"store_unmount_skill", R"({"skillId":"s","target":null})", R"({"skillId":"s"})"},
        {"store_install_skill", R"({"skill_id":"s"})", R"({"skillId":"s"})"},
        {"probe_experimental_free_model", R"({"model":"m"})", R"({"model":"m"})"},
        {"probe_experimental_free_model", R"("m2")", R"({"model":"m2"})"},
        {"probe_experimental_free_model", R"({"arg":"m3","model":5})", R"({"model":"m3"})"},
        {"delete_provider", R"({"value":"p1"})", R"({"id":"p1"})"},
        {"set_failover", "true", R"({"enabled":true})"},
        {"store_mount_skills", R"({"skill_ids":["a"],"agentIds":["b"],"customPath":null})",
         R"({"agentIds":["b"],"skillIds":["a"]})"},
    };
    for (const auto& c : cases) {
        answer(c.cmd, c.args);
        EXPECT_EQ(handed_to(c.cmd), c.handed) << c.cmd << " " << c.args;
    }
    EXPECT_TRUE(answer("probe_experimental_free_model", R"({"model":5})").find("参数格式错误: ") != std::string::npos);
}

TEST_F(WebRulesTest, StoreJobsAnswerTheirOutcomeAndTheCatalogIsFilteredOnNames) {
    EXPECT_EQ(answer("store_test_repo", R"({"url":"u","branch":"b"})"), R"({"ok":true,"data":{"Err":"git failed"}})");
    EXPECT_EQ(answer("store_refresh_repo", R"({"repoId":"r"})"),
              R"({"ok":true,"data":{"Ok":[{"id":"r","skill_count":2}]}})");

    auto names = [&](std::string_view query) {
        auto v = core::json::parse(answer("store_list_catalog", query));
        std::vector<std::string> out;
        if (v)
            if (const auto* list = v->find("data"); list && list->if_array())
                for (const Value& e : *list->if_array()) out.push_back(*e.get_string("name"));
        return out;
    };
    const std::vector<std::string> all{"PDF tools", "Docs", "my-pdf", "Ｐｄｆ wide"};
    EXPECT_EQ(names(R"("PDF")"), (std::vector<std::string>{"PDF tools", "my-pdf"}));
    EXPECT_EQ(names(R"("ｐｄｆ")"), (std::vector<std::string>{"Ｐｄｆ wide"})) << "lower-cased beyond ASCII";
    EXPECT_EQ(names(R"(" pdf")"), std::vector<std::string>{}) << "the query is not trimmed";
    EXPECT_EQ(names(R"("   ")"), all);
    EXPECT_EQ(names("null"), all);
    EXPECT_EQ(handed_to("store_list_catalog"), "{}") << "the catalog is asked for whole";
}

}  // namespace
}  // namespace vorn::test
