// The web's command table through the real server and a real token: the argument forms and
// their texts, the names the web refuses, the commands kept to this machine, and the answers.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fstream>

#include "commands/registry.hpp"
#include "core/fs/files.hpp"
#include "store/paths.hpp"
#include "store/repos.hpp"
#include "support/git_upstreams.hpp"
#include "support/loopback_socket.hpp"
#include "app/all_commands.hpp"
#include "core/json/write.hpp"
#include "routing/settings/config_file.hpp"
#include "webui/dispatcher.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using core::json::Value;

// Drives the web's command table end to end: a command is posted as JSON with a logged-in token,
// and the checks read the answer, the configuration on disk or the files in the temporary home.
// The fixture makes a runtime with two providers, starts the server and logs in; run() then sends
// the command and error_of() builds on it to get the error text. Steps within a test depend on
// their order, since commands change the configuration, files and gateway that later steps look
// at. A test that needs another configuration calls restart(), which replaces runtime, server and
// token together.
routing::ProviderConfig provider(std::string id, std::string key) {
    routing::ProviderConfig p;
    p.id = id;
    p.name = "Provider " + id;
    p.provider = "openai";
    // A loopback address, so a call to this provider would not leave the machine.
    p.base_url = "http://127.0.0.1:9/v1";
    p.api_key = std::move(key);
    p.model_name = "m";
    p.enabled = true;
    return p;
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Ties the server from the base fixture to a registry and a token. Checks on saved state go
// through stored(), config_text() or stored_provider_ids(), which read the file again on each
// call; provider_ids() looks at the running configuration instead.
class DispatcherTest : public WebUiTest {
protected:
    const commands::CommandRegistry& registry = command_registry;

    // The order is fixed: the server needs the runtime, and the login needs the server. An empty
    // token is a fatal failure, after which GoogleTest does not run the test body.
    void SetUp() override {
        make_runtime([](routing::AppConfig& c) {
            // run() searches answers for these two keys by their text, so a key changed here must
            // be changed there too, or the search looks for something no provider has.
            c.providers = {provider("p1", "sk-secret-one-0123456789"), provider("p2", "sk-secret-two-0123456789")};
        });
        start();
        token = login("mint-proxy-tok");
        ASSERT_FALSE(token.empty());
    }

    // A new runtime and web server: the configuration `edit` shapes, the runtime `options`.
    void restart(const std::function<void(routing::AppConfig&)>& edit, commands::RuntimeOptions options = {}) {
        // The server is stopped before the runtime it works on is destroyed, and the old runtime
        // is gone before the next one is made. The login is repeated so that the token comes from
        // the new server.
        stop();
        app.reset();
        make_runtime(edit, std::move(options));
        start();
        token = login("mint-proxy-tok");
        ASSERT_FALSE(token.empty());
    }

    // The stored configuration as the gateway reads it.
    routing::AppConfig stored() {
        // Loading from the file shows that a command saved its change and did not just apply it in
        // memory. When the load fails, the failure is recorded and a default configuration lets
        // the caller go on.
        auto loaded = routing::settings::load_config(app->app.config_file);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? loaded->config : routing::AppConfig{};
    }
    // The raw text, for checks that a refused command left the file as it was, byte for byte.
    std::string config_text() { return test::file_text(app->app.config_file); }

    // The command's answer as a JSON value.
    Value run(std::string_view cmd, std::string_view args, const char* peer = nullptr) {
        // `args` is pasted in as JSON text, so callers write `null`, `"p1"` with its quotes, or a
        // whole object. The name is quoted here, which lets one with a leading space arrive
        // unchanged.
        std::string body = std::string(R"({"cmd":)") + core::json::quoted(cmd) + R"(,"args":)" + std::string(args) + "}";
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
        // Gives the request the address of another caller, such as 10.0.0.5. Without the header
        // the request counts as coming from this machine.
        if (peer) headers.emplace_back("x-test-peer", peer);
        // Commands that run git or start a gateway may take a while on a busy machine.
        Call c;
        c.path = "/api/invoke";
        c.body = std::move(body);
        c.headers = std::move(headers);
        c.timeout = 60s;
        auto r = call(c);
        // A command that fails still answers 200; its outcome is in the `ok` member, so the status
        // says only that the request reached the table.
        EXPECT_EQ(r.status, 200) << cmd << " " << r.raw;
        // Done here so that each command sent through run() is also checked for leaked provider
        // keys, whatever else its test looks at.
        for (const char* secret : {"sk-secret-one-0123456789", "sk-secret-two-0123456789"})
            EXPECT_EQ(r.body.find(secret), std::string::npos) << cmd << ": a provider key in clear";
        auto v = core::json::parse(r.body);
        // Both ways out return an object with `ok`, which is why callers can use find("ok")
        // without a null check.
        if (v && v->is_object() && v->find("ok")) return *v;
        // No answer: a failed one, so the checks after fail instead of reading nothing.
        return core::json::parse(R"j({"ok":false,"error":"(no answer)","data":null})j").value();
    }
    // When there is no error text, the whole answer is returned inside a marker. A comparison then
    // fails with the answer in its message instead of on a null pointer.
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
    // A failed load gives an empty list and no failure of its own, so a check that an id is absent
    // needs a second one that another id is present.
    std::vector<std::string> stored_provider_ids() {
        auto loaded = routing::settings::load_config(app->app.config_file);
        std::vector<std::string> ids;
        if (loaded)
            for (const auto& p : loaded->config.providers) ids.push_back(p.id);
        return ids;
    }

    // Set by SetUp and again by restart(); run() sends it as the bearer token.
    std::string token;
};

TEST_F(DispatcherTest, WholeArgumentForms) {
    // Each form names p1; the provider is put back between rows.
    for (std::string_view form : {R"({"id":"p1"})", R"("p1")", R"({"arg":"p1"})", R"({"value":"p1"})"}) {
        // The bare string and the object with a single member lead to the same id, under `id`,
        // `arg` or `value` alike.
        Value v = run("delete_provider", form);
        EXPECT_EQ(v.find("ok")->as_bool(), true) << form << " " << core::json::write(v);
        EXPECT_FALSE(holds(stored_provider_ids(), "p1")) << form;
        // Shows that p2 was spared, and also that the file could be read: an empty list would pass
        // the p1 check by itself.
        EXPECT_TRUE(holds(stored_provider_ids(), "p2")) << form;
        // Back at the front, where it stood. Without this the next form would have no p1 to
        // delete.
        save_config([](routing::AppConfig& c) { c.providers.insert(c.providers.begin(), provider("p1", "sk-secret-one-0123456789")); });
    }
    // Two members: the whole object is the payload, and no text.
    EXPECT_TRUE(error_of("delete_provider", R"({"id":"p1","x":1})").starts_with("参数格式错误: ")) ;
    // The refusal came before the delete, so p1 is still in the running configuration.
    EXPECT_TRUE(holds(provider_ids(), "p1")) << "nothing deleted";
    EXPECT_TRUE(error_of("delete_provider", "{}").starts_with("参数格式错误: "));
}

TEST_F(DispatcherTest, ArgumentTexts) {
    // Some rows fix a rule. A null skillId counts as given, so skill_id is not tried and the error
    // is one of format, not of a missing argument. The weight 3000000000 lies above 2147483647,
    // the top of a signed 32-bit number, and is refused rather than wrapped. Names must match
    // exactly: a capital letter or a leading space makes an unknown command, and the answer
    // repeats the name as sent, hence the two spaces in the last row.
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
        // A wanted text ending in "…" is compared as a prefix. The mark takes three bytes in
        // UTF-8, so its length is measured and not taken as one.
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
    // Keyed by full path, so two snapshots of one root are equal only if the same entries exist
    // with the same bytes.
    std::map<std::string, std::string> files;
    // With an error code the walk does not throw; an error ends it with what was collected so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) {
            // Folders and other entries that are not regular files are kept with the number of
            // their type, so even a new empty folder makes a difference.
            files[it->path().string()] = "<" + std::to_string(static_cast<int>(it->status().type())) + ">";
            continue;
        }
        auto bytes = core::fs::read_file(it->path());
        // An unreadable file keeps its entry, so its coming or going still shows.
        files[it->path().string()] = bytes ? *bytes : std::string("<unreadable>");
    }
    return files;
}

TEST_F(DispatcherTest, CommandsKeptToThisMachine) {
    // Written out here and not taken from the registry, so a command that loses its local-only
    // mark fails the test instead of dropping out of it.
    const char* kept[] = {
        "install_clients_env",      "uninstall_clients_env",    "repair_clients_env",
        "set_auto_takeover",        "save_takeover_profile",    "delete_takeover_profile",
        "apply_takeover_profile",   "release_takeover_profile", "set_takeover_settings_path",
        "parse_takeover_config_path", "add_discovered_agents",  "store_mount_skill",
        "store_unmount_skill",      "store_mount_skills",       "store_unmount_skills",
        "store_create_local_skill", "store_set_settings",
    };
    // Taken after the set-up, so what the runtime and the login wrote is already in it.
    const auto before = snapshot(app->home.path());
    for (const char* name : kept) {
        // Looks at the mark in the table itself; the calls below check that the server acts on it.
        EXPECT_TRUE(webui::local_only_command(registry, name)) << name;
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
    // A row for each command with a web form, none twice.
    std::size_t with_web_form = 0;
    // Counted from the registry, so a command that gains a web form needs no change here.
    for (const commands::CommandEntry* entry : registry.entries()) with_web_form += entry->web ? 1 : 0;
    const auto web_names = webui::web_command_names(registry);
    EXPECT_EQ(web_names.size(), with_web_form);
    // A set drops repeated names, so the two sizes agree only when no name occurs twice.
    EXPECT_EQ(std::set<std::string_view>(web_names.begin(), web_names.end()).size(), web_names.size());

    // A list of records, keys ascending at every level, no key in clear.
    Value providers = run("list_providers", "null");
    ASSERT_EQ(providers.find("ok")->as_bool(), true) << core::json::write(providers);
    const core::json::Array* list = providers.find("data")->if_array();
    ASSERT_NE(list, nullptr);
    // Without this an empty list would pass the loop below with nothing checked.
    ASSERT_FALSE(list->empty());
    // The plain and the sorted text are the same only if the members already stand in order, inner
    // objects included.
    for (const Value& p : *list) EXPECT_EQ(core::json::write(p), core::json::write(p, core::json::Style::Sorted));

    // The repository list itself: records without the views' label and count.
    Value repos = run("store_list_repos", "null");
    ASSERT_EQ(repos.find("ok")->as_bool(), true) << core::json::write(repos);
    const core::json::Array* entries = repos.find("data")->if_array();
    ASSERT_NE(entries, nullptr);
    ASSERT_FALSE(entries->empty());
    for (const Value& r : *entries) {
        // A member that must be there shows that these are repository records, so the two missing
        // ones below mean something.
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
    // run() looks for the two provider keys only, so the pool key needs its own search, in the
    // list and in the answer to the save.
    EXPECT_EQ(core::json::write(pools).find("sk-pool-key-0123456789"), std::string::npos) << "a pool key in clear";
    EXPECT_EQ(core::json::write(pool).find("sk-pool-key-0123456789"), std::string::npos) << "a pool key in clear";
    Value box = run("save_strategy_box",
                    R"({"input":{"spec":{"name":"Box","publicModelId":"team","mode":"priority",)"
                    R"("members":[{"providerId":"p1","modelName":"m","weight":0}]}}})");
    // The box has one member, on provider p1 from the set-up, and a weight of 0 is accepted.
    ASSERT_EQ(box.find("ok")->as_bool(), true) << core::json::write(box);
    Value boxes = run("list_strategy_boxes", "null");
    ASSERT_NE(boxes.find("data")->if_array(), nullptr);
    // Also guards the next line, which follows a path to the first element and uses it without a
    // check.
    ASSERT_EQ(boxes.find("data")->if_array()->size(), 1u);
    EXPECT_EQ(*boxes.pointer("/data/0/publicModelId")->if_string(), "team");

    // The stop answers what it ended (here nothing).
    Value stopped = run("stop_gateway", "null");
    // Having nothing to stop is a success with a message, not an error.
    EXPECT_EQ(core::json::write(stopped), R"({"ok":true,"data":"没有正在运行的网关"})");
}


// Looks up each name the web offers in the registry, so a name unknown there, or one marked for
// the desktop only, is found here. The null check is an ASSERT because the entry is used right
// after it.
TEST_F(DispatcherTest, EveryRowReachesARegisteredCommand) {
    for (std::string_view name : webui::web_command_names(registry)) {
        if (name == "store_list_repos") continue;  // the web's own row
        const commands::CommandEntry* command = registry.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_FALSE(command->desktop_only) << name;
    }
}

// Arguments as the page sends them reach the real commands: files checked on disk.
TEST_F(DispatcherTest, ArgumentsReachTheCommands) {
    // The log tail: capped at 500 lines, a whole argument in any form.
    {
        std::filesystem::create_directories(app->app.log_file.parent_path());
        // The stream lives in this block so that it is flushed and closed before the command reads
        // the file. Numbering the lines from 0 to 599 lets the answer show which part was read.
        std::ofstream out(app->app.log_file, std::ios::binary);
        for (int i = 0; i < 600; ++i) out << "line " << i << '\n';
    }
    for (auto [args, lines] : {std::pair{"100000", 500u}, std::pair{R"({"value":7})", 7u}, std::pair{"3", 3u}}) {
        Value logs = run("read_logs", args);
        ASSERT_NE(logs.find("data")->if_array(), nullptr) << args << " " << core::json::write(logs);
        const auto& got = *logs.find("data")->if_array();
        ASSERT_EQ(got.size(), lines) << args;
        // The last element is the newest line, so the answer is the end of the file in its own
        // order.
        EXPECT_EQ(got.back().as_string(), "line 599");
    }

    // A retention of 365 days is stored as 90.
    EXPECT_EQ(core::json::write(run("set_maintenance_settings", R"({"input":{"log_retention_days":365}})")),
              R"({"ok":true,"data":90})");
    // The command answered 90 for the 365 it was sent. The loaded configuration, the raw file and
    // the reading command must all agree with that answer.
    EXPECT_EQ(stored().log_retention_days, 90u);
    EXPECT_NE(config_text().find("log_retention_days = 90"), std::string::npos);
    EXPECT_EQ(core::json::write(run("get_maintenance_settings", "null")), R"({"ok":true,"data":{"logRetentionDays":90}})");

    EXPECT_EQ(core::json::write(run("set_failover", "false")), R"({"ok":true,"data":null})");
    // Switched off first and on again below, so at least one of the two calls has to change the
    // stored flag, whatever it was before. The first sends a bare value, the second an `enabled`
    // member.
    EXPECT_FALSE(stored().failover_enabled);
    EXPECT_EQ(core::json::write(run("set_failover", R"({"enabled":true})")), R"({"ok":true,"data":null})");
    EXPECT_TRUE(stored().failover_enabled);

    // One free model: `model`, else the whole argument as text.
    for (auto [args, model] : {std::pair{R"({"model":"m1"})", "m1"}, std::pair{R"("m2")", "m2"},
                               std::pair{R"({"arg":"m3","model":5})", "m3"}})
        EXPECT_EQ(error_of("probe_experimental_free_model", args), std::string("未知免费路由：") + model) << args;
    // The same number as in the last row above, where the text in `arg` was used; here there is no
    // text to fall back on.
    EXPECT_TRUE(error_of("probe_experimental_free_model", R"({"model":5})").starts_with("参数格式错误: "));

    // A repository given as owner and repo: the address joined, weight 0; nothing fetched.
    Value added = run("store_add_repo", R"({"url":" ","branch":"main","owner":" o ","repo":"r"})");
    ASSERT_EQ(added.find("ok")->as_bool(), true) << core::json::write(added);
    auto repos = store::load_repos(store::store_paths(app->app.config_dir));
    ASSERT_TRUE(repos.has_value());
    // Sent as " o " and found as "o", so the lookup also shows that the owner is trimmed before it
    // is stored.
    auto it = std::find_if(repos->begin(), repos->end(), [](const store::SkillRepo& r) { return r.owner == "o"; });
    ASSERT_NE(it, repos->end());
    EXPECT_EQ(it->clone_url, "https://github.com/o/r");
    EXPECT_EQ(it->weight, 0);
    // An owner without a repo cannot be joined into an address, so the empty url is not made up
    // for.
    EXPECT_EQ(error_of("store_add_repo", R"({"url":"","branch":"main","owner":"o"})"), "请填写完整 git 地址");
}

// The clients' environment and the takeover profiles with the gateway up and down.
TEST_F(DispatcherTest, ClientEnvironmentAndTakeover) {
    // Chosen before the restart because the health request further down must know where the
    // gateway will listen.
    const std::uint16_t port = free_port();
    restart([&](routing::AppConfig& c) { c.port = port; });
    // Read after the restart, which wrote a new configuration, and before the first command.
    const std::string before = config_text();
    // Gateway down, no autoStart: nothing is changed.
    EXPECT_TRUE(error_of("install_clients_env", R"({"client":" Codex "})").starts_with("gateway_not_running:"));
    EXPECT_EQ(config_text(), before);
    EXPECT_FALSE(std::filesystem::exists(app->home.path() / ".codex" / "config.toml"));
    Value down = run("get_clients_env_status", "null");
    ASSERT_EQ(down.find("ok")->as_bool(), true) << core::json::write(down);
    EXPECT_EQ(down.pointer("/data/gateway_reachable")->as_bool(), false);

    // The profile is applied after the gateway was started for it (autoStart absent: true).
    Value applied = run("apply_takeover_profile", R"({"profile_id":"codex"})");
    ASSERT_EQ(applied.find("ok")->as_bool(), true) << core::json::write(applied);
    // Asks the gateway on its own port and not through the web server, so its being up does not
    // rest on the command's answer alone. The GET has no body, hence no content type.
    Call health;
    health.method = "GET";
    health.path = "/health";
    health.content_type.reset();
    EXPECT_EQ(send_call(port, health).status, 200);
    EXPECT_EQ(stored().active_takeover_ids, std::vector<std::string>{"codex"});
    EXPECT_TRUE(std::filesystem::exists(app->home.path() / ".codex" / "config.toml"));
    EXPECT_EQ(run("get_clients_env_status", "null").pointer("/data/gateway_reachable")->as_bool(), true);

    // The client name trimmed and lower-cased: only Codex's id is activated.
    ASSERT_EQ(run("uninstall_clients_env", R"({"client":"codex"})").find("ok")->as_bool(), true);
    // Emptied first, so the id found after the next install can only come from that install.
    EXPECT_TRUE(stored().active_takeover_ids.empty());
    // The same argument was refused at the top of the test. It works now without an autoStart
    // because the gateway started for the profile is still running.
    Value codex = run("install_clients_env", R"({"client":" Codex "})");
    ASSERT_EQ(codex.find("ok")->as_bool(), true) << core::json::write(codex);
    EXPECT_EQ(stored().active_takeover_ids, std::vector<std::string>{"codex"});
    // Installing one client by name leaves the automatic takeover switched off.
    EXPECT_FALSE(stored().auto_takeover_enabled);

    // A blank client is "all": every id goes, also one of another profile.
    save_config([](routing::AppConfig& c) { c.active_takeover_ids.push_back("my-tool"); });
    // The id added just before belongs to neither Claude nor Codex. If a blank name meant just
    // those two, "my-tool" would stay in the list.
    ASSERT_EQ(run("uninstall_clients_env", R"({"client":"  "})").find("ok")->as_bool(), true);
    EXPECT_TRUE(stored().active_takeover_ids.empty());

    // The space in "my agent" breaks the rule for ids; the error names the characters allowed.
    EXPECT_EQ(error_of("save_takeover_profile",
                       R"({"input":{"id":"my agent","name":"x","vendor":"","description":"","protocol":"","envVars":{}}})"),
              "客户端 ID 仅允许英文、数字、- 和 _");

    // From another machine the reading neighbours answer.
    for (auto [cmd, args] : {std::pair{"list_takeover_profiles", "null"}, std::pair{"preview_takeover", R"({"profileId":"codex"})"}}) {
        Value v = run(cmd, args, "10.0.0.5");
        EXPECT_EQ(v.find("ok")->as_bool(), true) << cmd << " " << core::json::write(v);
    }
}

// No port answers: the start gives up with the hint of another port.
TEST_F(DispatcherTest, EveryCandidatePortHeldBySilentListeners) {
    // Keeps the configured port taken until the test ends, so the gateway cannot start there.
    PortHolder held;
    ASSERT_TRUE(held.ok());
    commands::RuntimeOptions options;
    // One attempt and a 50 ms pause, for the waiting start and the background one, keep this
    // failing start short.
    options.commands.health_attempts = 1;
    options.commands.health_pause = std::chrono::milliseconds(50);
    options.commands.background_health_attempts = 1;
    options.commands.background_health_pause = std::chrono::milliseconds(50);
    restart([&](routing::AppConfig& c) { c.port = held.port(); }, std::move(options));
    const std::string failed = error_of("apply_takeover_profile", R"({"profileId":"codex"})");
    EXPECT_TRUE(failed.starts_with("启动网关失败：")) << failed;
    EXPECT_NE(failed.find("9878"), std::string::npos) << failed;
    // Activation has to wait for a running gateway: when the start fails, no profile may be left
    // marked as active.
    EXPECT_TRUE(stored().active_takeover_ids.empty());
}

// The store against real git repositories on disk.
TEST_F(DispatcherTest, StoreOnRealRepositories) {
    // Made before the first store command, as the gitee.com addresses used below stand for
    // repositories that it creates on disk.
    GitUpstreams git(app->home.path());
    // Name and description are set apart so that the search below can tell a match in one from a
    // match in the other.
    auto skill = [](const std::string& name, const std::string& description) {
        return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
    };
    // The names are picked for the search: "pdf" in capitals, in the description only, after a
    // hyphen, and in full-width letters.
    git.make_upstream("gitee.com", "acme", "tools",
                      {{"pdf/SKILL.md", skill("PDF tools", "x")},
                       {"docs/SKILL.md", skill("Docs", "reads pdf")},
                       {"mine/SKILL.md", skill("my-pdf", "y")},
                       {"wide/SKILL.md", skill("Ｐｄｆ wide", "z")}});
    ASSERT_EQ(run("store_add_repo", R"({"url":"https://gitee.com/acme/tools","branch":"main","weight":5})")
                  .find("ok")->as_bool(),
              true);

    // The blocking jobs answer their outcome.
    Value refreshed = run("store_refresh_repo", R"({"repoId":"acme-tools"})");
    ASSERT_EQ(refreshed.find("ok")->as_bool(), true) << core::json::write(refreshed);
    // There are two levels of outcome. The outer `ok` says that the command ran, and the job's own
    // result lies under `data` as `Ok` or `Err`.
    const Value* views = refreshed.pointer("/data/Ok");
    ASSERT_TRUE(views && views->if_array()) << core::json::write(refreshed);
    // Found by id and not by position, because a fresh home already lists repositories before one
    // is added.
    auto view = std::find_if(views->if_array()->begin(), views->if_array()->end(),
                             [](const Value& v) { return *v.get_string("id") == "acme-tools"; });
    ASSERT_NE(view, views->if_array()->end());
    // One for each SKILL.md put into the upstream above.
    EXPECT_EQ(core::json::write(*view->find("skill_count")), "4");
    Value missing = run("store_test_repo", R"({"url":"https://gitee.com/nobody/missing","branch":"main"})");
    EXPECT_EQ(missing.find("ok")->as_bool(), true);
    // The repository does not exist, yet the command itself succeeded; the failure is in `Err`,
    // with a text that must not be empty.
    ASSERT_NE(missing.pointer("/data/Err"), nullptr) << core::json::write(missing);
    EXPECT_FALSE(missing.pointer("/data/Err")->as_string().empty());

    // The repository records themselves.
    Value listed = run("store_list_repos", "null");
    ASSERT_NE(listed.find("data")->if_array(), nullptr);
    // Checked again after a refresh, whose answer did carry a count: the count belongs to the
    // views and must not turn up in the records.
    for (const Value& r : *listed.find("data")->if_array()) {
        EXPECT_EQ(r.find("label"), nullptr);
        EXPECT_EQ(r.find("skill_count"), nullptr);
    }

    // The catalog filtered on names alone, in its own order.
    auto names = [&](std::string_view query) {
        // The query is JSON text, so a search word needs its own quotes and `null` asks for the
        // unfiltered catalog.
        std::vector<std::string> out;
        Value v = run("store_list_catalog", query);
        if (const Value* list = v.find("data"); list && list->if_array())
            for (const Value& e : *list->if_array()) out.push_back(*e.get_string("name"));
        return out;
    };
    const std::vector<std::string> all = names("null");
    // Makes sure that the four skills are there before the filters are tried, as an empty catalog
    // would satisfy some of the checks below.
    ASSERT_EQ(all.size(), 4u);
    // "Ｐｄｆ" is not "pdf" lower-cased; Docs holds pdf only in its description.
    std::vector<std::string> with_pdf;
    // Built by walking the full list, so the expected names follow the catalog's order and no
    // order is fixed here.
    for (const auto& n : all)
        if (n == "PDF tools" || n == "my-pdf") with_pdf.push_back(n);
    EXPECT_EQ(names(R"("PDF")"), with_pdf);
    EXPECT_EQ(names(R"("ｐｄｆ")"), std::vector<std::string>{"Ｐｄｆ wide"}) << "lower-cased beyond ASCII";
    EXPECT_EQ(names(R"(" pdf")"), std::vector<std::string>{}) << "the query is not trimmed";
    // A query of blanks alone filters nothing. The blank in " pdf" above is part of the text, and
    // no name has one before pdf.
    EXPECT_EQ(names(R"("   ")"), all);

    // Install by the second alias, mount for both clients, unmount with a null target.
    EXPECT_TRUE(error_of("store_install_skill", R"({"skillId":null,"skill_id":"acme-tools__pdf"})")
                    .starts_with("参数格式错误: "));
    EXPECT_EQ(error_of("store_install_skill", "{}"), "缺少参数: skillId/skill_id");
    // The skill id joins the repository id and the skill's folder with two underscores:
    // "acme-tools" and "pdf". The repository id in turn comes from the owner and name in its
    // address.
    Value installed = run("store_install_skill", R"({"skill_id":"acme-tools__pdf"})");
    ASSERT_EQ(installed.find("ok")->as_bool(), true) << core::json::write(installed);
    // Needs the install above. A null target stands for both clients, as the two files checked
    // below show.
    ASSERT_EQ(run("store_mount_skill", R"({"skillId":"acme-tools__pdf","target":null})").find("ok")->as_bool(), true);
    // Each client has its own skills folder, and the mounted folder is called "pdf" and not by the
    // full skill id.
    const auto claude = app->home.path() / ".claude" / "skills" / "pdf" / "SKILL.md";
    const auto codex = app->home.path() / ".agents" / "skills" / "pdf" / "SKILL.md";
    // Seen to exist before the unmount, or their absence afterwards would prove nothing.
    EXPECT_TRUE(std::filesystem::exists(claude));
    EXPECT_TRUE(std::filesystem::exists(codex));
    EXPECT_EQ(core::json::write(run("store_unmount_skill", R"({"skillId":"acme-tools__pdf","target":null})")),
              R"({"ok":true,"data":null})");
    EXPECT_FALSE(std::filesystem::exists(claude));
    EXPECT_FALSE(std::filesystem::exists(codex));
}

}  // namespace
}  // namespace vorn::test

