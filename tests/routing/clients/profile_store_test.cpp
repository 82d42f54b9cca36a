// The profile store and the values every takeover writes, in a temporary home.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/record/record.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/free_routes.hpp"
#include "support/temp_home.hpp"
#include "routing/clients/profile_store.hpp"

namespace routing = vorn::routing;
namespace fs = std::filesystem;

namespace {

class ProfileStore : public vorn::test::TempHomeTest {
protected:
    void SetUp() override { dir = config_dir(); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& p : routing::merged_takeover_profiles(dir)) out.push_back(p.id);
        return out;
    }
    std::vector<std::string> corrupt_copies() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("takeover-profiles.json.corrupt-"))
                out.push_back(e.path().filename().string());
        return out;
    }
    static routing::TakeoverProfile custom(std::string id) {
        routing::TakeoverProfile p;
        p.id = std::move(id);
        p.name = "N";
        p.vendor = "V";
        p.description = "D";
        p.protocol = "openai";
        return p;
    }

    fs::path dir;
};

using Ids = std::vector<std::string>;
const Ids templates{"claude-code", "codex", "workbuddy", "dsh"};

}  // namespace

TEST_F(ProfileStore, AbsentGarbageAndOlderForm) {
    EXPECT_EQ(ids(), templates);

    put(routing::profile_store_path(dir), "{ garbage");
    EXPECT_EQ(ids(), templates);
    ASSERT_TRUE(routing::upsert_custom_profile(dir, custom("mine")));
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(dir / copies[0]), "{ garbage");
    EXPECT_EQ(ids(), (Ids{"claude-code", "codex", "workbuddy", "dsh", "mine"}));

    // The older bare array loads; the next save writes the object form.
    put(routing::profile_store_path(dir), R"([{"id":"old","name":"O","vendor":"V","description":"d","protocol":"openai"}])");
    EXPECT_EQ(routing::load_profile_store(dir).profiles.size(), 1u);
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "nothing"));
    const std::string saved = slurp(routing::profile_store_path(dir));
    EXPECT_TRUE(saved.starts_with("{\n  \"profiles\": [\n")) << saved;
    EXPECT_TRUE(saved.ends_with("\"deleted_builtin_ids\": []\n}")) << saved;
    EXPECT_EQ(corrupt_copies().size(), 1u);
}

TEST_F(ProfileStore, DeleteRestoreAndMerge) {
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "Codex"));
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "Codex"));
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "CODEX"));
    EXPECT_EQ(routing::load_profile_store(dir).deleted_builtin_ids, Ids{"Codex"});
    EXPECT_EQ(ids(), (Ids{"claude-code", "workbuddy", "dsh"}));

    auto codex = routing::builtin_takeover_profiles()[1];
    ASSERT_TRUE(routing::upsert_custom_profile(dir, codex));
    EXPECT_TRUE(routing::load_profile_store(dir).deleted_builtin_ids.empty());
    EXPECT_EQ(ids(), templates);

    // An override with an empty name keeps the template's name and id.
    auto over = custom("CODEX");
    over.name = "  ";
    over.description = "";
    over.launch_command = "my-codex";
    ASSERT_TRUE(routing::upsert_custom_profile(dir, over));
    auto merged = routing::find_takeover_profile(dir, "codex");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->id, "codex");
    EXPECT_EQ(merged->name, "Codex ChatGPT");
    EXPECT_EQ(merged->vendor, "V");
    EXPECT_EQ(merged->description, routing::builtin_takeover_profiles()[1].description);
    EXPECT_EQ(merged->launch_command, "my-codex");
    EXPECT_EQ(merged->env_vars.size(), 3u);
    EXPECT_TRUE(merged->builtin);
    EXPECT_EQ(ids(), templates);

    // A deleted id hides its override too.
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "dsh"));
    auto store = routing::load_profile_store(dir);
    store.profiles.push_back(custom("DSH"));
    ASSERT_TRUE(routing::save_profile_store(dir, store));
    EXPECT_EQ(ids(), (Ids{"claude-code", "codex", "workbuddy"}));

    // A custom profile: deleting it leaves the deleted ids alone.
    ASSERT_TRUE(routing::upsert_custom_profile(dir, custom("mine")));
    auto mine = routing::find_takeover_profile(dir, "MINE");
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->builtin);
    ASSERT_TRUE(routing::delete_takeover_profile(dir, "Mine"));
    EXPECT_FALSE(routing::find_takeover_profile(dir, "mine"));
    EXPECT_EQ(routing::load_profile_store(dir).deleted_builtin_ids, Ids{"dsh"});

    ASSERT_TRUE(routing::replace_custom_profiles(dir, {custom("a"), custom("b")}));
    EXPECT_EQ(ids(), (Ids{"claude-code", "codex", "workbuddy", "a", "b"}));
}

TEST_F(ProfileStore, SettingsPathAndConfigFile) {
    auto set = routing::set_takeover_settings_path(dir, "Claude-Code", "  /x  ");
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->settings_path, "/x");
    EXPECT_EQ(set->settings_dirs, Ids{"/x"});
    auto cleared = routing::set_takeover_settings_path(dir, "claude-code", "   ");
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->settings_path);
    EXPECT_EQ(cleared->settings_dirs, Ids{"/x"});
    EXPECT_EQ(routing::find_takeover_profile(dir, "claude-code")->settings_dirs, Ids{"/x"});
    auto absent = routing::set_takeover_settings_path(dir, "nope", "/y");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "未找到模板：nope");

    put(home() / "opencode.json", R"({"provider":{"OpenAI":{}}})");
    auto guessed = routing::profile_from_config_file(home() / "opencode.json");
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->id, "custom-opencode");
    EXPECT_EQ(guessed->name, "自定义 · opencode");
    EXPECT_EQ(guessed->vendor, "Custom");
    EXPECT_EQ(guessed->protocol, "openai");
    EXPECT_EQ(guessed->description, "自 " + (home() / "opencode.json").string() + " 启发式解析");
    EXPECT_EQ(guessed->env_vars, (std::map<std::string, std::string>{{"OPENAI_API_KEY", "{client_key}"},
                                                                      {"OPENAI_BASE_URL", "{openai_base}"}}));
    put(home() / "c.toml", "base = \"https://api.anthropic.com\"");
    auto claude = routing::profile_from_config_file(home() / "c.toml");
    EXPECT_EQ(claude->protocol, "anthropic");
    EXPECT_EQ(claude->env_vars.size(), 2u);
    EXPECT_TRUE(claude->env_vars.contains("ANTHROPIC_AUTH_TOKEN"));
    put(home() / "plain.txt", "nothing here");
    EXPECT_EQ(routing::profile_from_config_file(home() / "plain.txt")->env_vars.size(), 2u);
    EXPECT_FALSE(routing::profile_from_config_file(home() / "missing.json"));
}

TEST_F(ProfileStore, ConcurrentUpsertsKeepBoth) {
    for (int round = 0; round < 5; ++round) {
        std::thread a([&] { EXPECT_TRUE(routing::upsert_custom_profile(dir, custom("a" + std::to_string(round)))); });
        std::thread b([&] { EXPECT_TRUE(routing::upsert_custom_profile(dir, custom("b" + std::to_string(round)))); });
        a.join();
        b.join();
    }
    EXPECT_EQ(routing::load_profile_store(dir).profiles.size(), 10u);
}

// Two programs on one configuration folder (the CLI and the web interface): each change is
// made to the file as it is then, so neither loses the other's profiles.
TEST_F(ProfileStore, TwoProcessesUpsertingAtOnceKeepEveryProfile) {
    constexpr int each = 15;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < each; ++i) ok = routing::upsert_custom_profile(dir, custom("child-" + std::to_string(i))) && ok;
        ::_exit(ok ? 0 : 1);
    }
    for (int i = 0; i < each; ++i) EXPECT_TRUE(routing::upsert_custom_profile(dir, custom("parent-" + std::to_string(i))));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(routing::load_profile_store(dir).profiles.size(), static_cast<std::size_t>(2 * each));
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(ProfileStore, ValuesEveryTakeoverWrites) {
    routing::AppConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 8080;
    cfg.gateway_client_api_key = "   ";
    EXPECT_EQ(routing::effective_client_key(cfg), "mint-proxy-tok");
    cfg.gateway_client_api_key = " k1 ";
    EXPECT_EQ(routing::effective_client_key(cfg), "k1");

    auto codex = routing::builtin_takeover_profiles()[1];
    auto values = routing::profile_env_values(cfg, codex);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"OPENAI_API_BASE", "http://127.0.0.1:8080/v1"},
                                                          {"OPENAI_API_KEY", "k1"},
                                                          {"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1"}}));
    auto claude = routing::builtin_takeover_profiles()[0];
    cfg.host = "::1";
    EXPECT_EQ(routing::profile_env_values(cfg, claude).at("ANTHROPIC_BASE_URL"), "http://[::1]:8080");
    auto mixed = custom("m");
    mixed.env_vars = {{"X", "{client_key}@{anthropic_base}{openai_base}"}, {"Y", "plain"}};
    EXPECT_EQ(routing::profile_env_values(cfg, mixed),
              (std::map<std::string, std::string>{{"X", "k1@http://[::1]:8080http://[::1]:8080/v1"}, {"Y", "plain"}}));

    EXPECT_EQ(routing::client_endpoints(cfg),
              (routing::ClientEndpoints{"http://[::1]:8080/v1", "http://[::1]:8080/v1/chat/completions", "k1"}));

    // Offered models.
    EXPECT_EQ(routing::exposed_models({}, std::vector<routing::FreeRouteRow>{}),
              (std::vector<routing::ExposedModel>{{"orvel", false}}));
    auto provider = [](bool enabled, std::optional<std::string> alias) {
        routing::ProviderConfig p;
        p.id = "p";
        p.enabled = enabled;
        p.model_alias = std::move(alias);
        return p;
    };
    EXPECT_EQ(routing::exposed_models({provider(false, "x")}, std::vector<routing::FreeRouteRow>{}),
              (std::vector<routing::ExposedModel>{{"orvel", false}}));
    EXPECT_EQ(routing::exposed_models({provider(true, "same"), provider(true, " same "), provider(true, "")},
                                       std::vector<routing::FreeRouteRow>{}),
              (std::vector<routing::ExposedModel>{{"same", false}, {"orvel", false}}));

    // The free channel's chat-only mark follows the probe cache.
    ::setenv("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9", 1);
    routing::ProviderConfig free = routing::settings::builtin_free_channel();
    free.enabled = true;
    free.model_alias = "free-model";
    EXPECT_EQ(routing::exposed_models({free}, dir), (std::vector<routing::ExposedModel>{{"free-model", false}}));
    routing::FreeRouteRow row;
    row.model = free.model_name;
    row.ok = true;
    row.chat_only = true;
    routing::probe::FreeProbeCache cache;
    auto target = routing::probe::find_free_route_target(free.model_name);
    ASSERT_TRUE(target);
    routing::probe::probe_cache_insert(cache, target->model,
                                       routing::probe::route_fingerprint(target->base_url, target->model), row);
    routing::probe::save_probe_cache(routing::probe::probe_cache_path(dir), cache);
    EXPECT_EQ(routing::exposed_models({free}, dir), (std::vector<routing::ExposedModel>{{"free-model", true}}));
    ::unsetenv("VORN_FREE_ROUTE_ORIGINS");

    std::vector<routing::ExposedModel> models{{"KILO-AUTO/FREE", false}, {"other", true}};
    routing::FreeRouteRow mark;
    mark.model = "kilo-auto/free";
    mark.chat_only = true;
    routing::apply_free_route_marks(models, {mark});
    EXPECT_EQ(models, (std::vector<routing::ExposedModel>{{"KILO-AUTO/FREE", true}, {"other", true}}));
}
