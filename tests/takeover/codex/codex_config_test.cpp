// The Codex takeover over real client layouts in a temporary home: config.toml edited in place,
// auth.json member by member, the state written first, release giving the user's bytes back.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "core/fs/atomic.hpp"
#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "core/record/record.hpp"
#include "support/temp_home.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/codex/toml_edit.hpp"
#include "routing/clients/profiles.hpp"

namespace codex = vorn::takeover::codex;
namespace fs = std::filesystem;
using vorn::routing::AppConfig;

namespace {

std::optional<std::string> slurp(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

toml::table read_toml(std::string_view text) { return toml::parse(text); }

struct Layout {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> auth;
    bool link = false;  // config.toml is a link to a file elsewhere
};

const Layout kLayouts[] = {
    {"none", std::nullopt, std::nullopt},
    {"commented CRLF, no final newline",
     "# my codex settings\r\nmodel = \"o3\"  # favourite\r\napproval_policy = \"on-request\"\r\n\r\n"
     "[profiles.fast]\r\nmodel = \"o3\"\r\n\r\n# servers\r\n[mcp_servers.x]\r\ncommand = \"npx\"",
     std::nullopt},
    {"multi-line string holding a header",
     "notes = \"\"\"\n[model_providers.vorn]\nname = 'fake'\n\"\"\"\nmodel = \"gpt-5\" # mine\n", std::nullopt},
    {"own vorn provider with capabilities",
     "model_provider = \"vorn\"\n\n[model_providers.vorn]\nname = \"Mine\"\nbase_url = \"http://mine.invalid/v1\"\n\n"
     "[model_providers.vorn.capabilities]\nremote_compaction = \"supported\"\n\n[tui]\nnotifications = true\n",
     std::nullopt},
    {"root dotted vorn", "model_providers.vorn.name = \"Mine\" # dotted\nmodel_providers.vorn.base_url = \"http://x.invalid\"\n\n[other]\na = 1\n",
     std::nullopt},
    {"quoted other provider", "[\"model_providers\".\"other\"]\nname = \"Other\"\nbase_url = \"http://o.invalid\"\n",
     std::nullopt},
    {"inline providers", "model_providers = { other = { name = \"Other\", base_url = \"http://o.invalid\" } } # inline\n",
     std::nullopt},
    {"web_search live", "web_search = \"live\"\n", std::nullopt},
    {"ChatGPT login", std::nullopt,
     "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"id_token\": \"t\"\n  },\n  \"last_refresh\": \"2025-01-01\"\n}"},
    {"linked config", "model = \"o3\"\n", std::nullopt, true},
    {"own commented vorn provider with an empty sub-table",
     "model = \"o3\"\n\n# my own provider\n[model_providers.vorn] # mine\nname = 'Mine'\n"
     "base_url   =   \"http://mine.invalid/v1\"  # local\n\n[model_providers.vorn.x]\n\n[tui]\nnotifications = true\n",
     std::nullopt},
    {"ending in a blank line", "model = \"o3\"\n\n[tui]\nnotifications = true\n\n", std::nullopt},
    {"own vorn provider, foreign base, empty sub-table named like ours",
     "[model_providers.vorn] # mine\nname = \"Mine\"\nbase_url = \"http://example.invalid/v1\"\n\n"
     "[model_providers.vorn.capabilities]\n\n[tui]\nnotifications = true\n",
     std::nullopt},
    {"own vorn provider, foreign base, two empty sub-tables",
     "model = \"o3\"\n\n[model_providers.vorn] # mine\nname = \"Mine\"\nbase_url = \"http://example.invalid/v1\"\n\n"
     "[model_providers.vorn.x]\n\n[model_providers.vorn.capabilities] # caps\n",
     std::nullopt},
};

class CodexTakeover : public vorn::test::TempHomeTest {
protected:
    fs::path codex_dir() const { return home() / ".codex"; }
    fs::path config_path() const { return codex_dir() / "config.toml"; }
    fs::path auth_path() const { return codex_dir() / "auth.json"; }
    fs::path state_path() const { return codex_dir() / codex::state_file_name; }

    void lay_out(const Layout& l) {
        if (l.config) {
            if (l.link) {
                put(home() / "dotfiles" / "codex.toml", *l.config);
                fs::create_directories(codex_dir());
                fs::create_symlink(home() / "dotfiles" / "codex.toml", config_path());
            } else {
                put(config_path(), *l.config);
            }
        }
        if (l.auth) put(auth_path(), *l.auth);
    }

    std::size_t backups() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(codex_dir() / codex::backup_folder_name, ec), end; !ec && it != end; ++it) ++n;
        return n;
    }

    AppConfig cfg;
};

// Every comment of `before` is in `after`, and every line without an owned key. While taken
// over, the user's own provider is away whole.
void expect_comments_kept(const std::string& before, const std::string& after, const char* what, bool taken_over) {
    std::istringstream lines(before);
    bool in_vorn = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) in_vorn = line.starts_with("[model_providers.vorn");
        if (taken_over && (in_vorn || line.starts_with("model_providers.vorn"))) continue;
        if (auto hash = line.find('#'); hash != std::string::npos) {
            EXPECT_NE(after.find(line.substr(hash)), std::string::npos) << what << ": " << line;
        }
        if (line.starts_with("model") || line.starts_with("web_search") || line.starts_with("name") ||
            line.starts_with("base_url") || line.starts_with("remote_compaction") || line.starts_with("[model_providers.vorn"))
            continue;
        EXPECT_NE(after.find(line), std::string::npos) << what << ": " << line;
    }
}

}  // namespace

constexpr std::string_view kUserPrefix = "# a note of mine\nuser_added = 7\n";

TEST_F(CodexTakeover, LayoutsThroughApplyAndRelease) {
    const std::string base = vorn::routing::client_endpoints(cfg).openai_base;
    enum class Op { Apply, ApplyTwice, ReleaseAtOnce, ReleaseAfterEdit, ReleaseAfterModelChange };
    for (const auto& layout : kLayouts) {
        for (Op op : {Op::Apply, Op::ApplyTwice, Op::ReleaseAtOnce, Op::ReleaseAfterEdit, Op::ReleaseAfterModelChange}) {
            SCOPED_TRACE(std::string(layout.name) + " / op " + std::to_string(static_cast<int>(op)));
            fs::remove_all(codex_dir());
            fs::remove_all(home() / "dotfiles");
            lay_out(layout);
            const toml::table original = read_toml(layout.config.value_or(""));

            auto applied = codex::apply_codex_config(cfg);
            ASSERT_TRUE(applied) << applied.error().message;
            const std::string after = *slurp(config_path());
            const toml::table t = read_toml(after);
            EXPECT_EQ(t["model_provider"].value<std::string>(), "vorn");
            EXPECT_EQ(t["openai_base_url"].value<std::string>(), base);
            EXPECT_EQ(t["model_providers"]["vorn"]["base_url"].value<std::string>(), base);
            EXPECT_EQ(t["model_providers"]["vorn"]["capabilities"]["external_web_access"].value<bool>(), false);
            EXPECT_EQ(t["web_search"].value<std::string>(), original.contains("web_search") ? "live" : "disabled");
            if (auto* fast = original["profiles"]["fast"].as_table()) { EXPECT_EQ(*t["profiles"]["fast"].as_table(), *fast); }
            if (original.contains("notes")) { EXPECT_EQ(t["notes"].value<std::string>(), original["notes"].value<std::string>()); }
            if (auto* other = original["model_providers"]["other"].as_table()) {
                EXPECT_EQ(*t["model_providers"]["other"].as_table(), *other);
            }
            if (layout.config) {
                expect_comments_kept(*layout.config, after, layout.name, true);
                EXPECT_EQ(after.ends_with('\n'), layout.config->ends_with('\n'));
                if (layout.config->find("\r\n") != std::string::npos) {
                    for (std::size_t k = 0; k < after.size(); ++k)
                        if (after[k] == '\n') { EXPECT_TRUE(k > 0 && after[k - 1] == '\r') << "bare LF at " << k; }
                }
            }
            if (layout.link) { EXPECT_TRUE(fs::is_symlink(config_path())); }
            const auto auth = vorn::core::json::parse(*slurp(auth_path()));
            ASSERT_TRUE(auth);
            EXPECT_EQ(*auth->get_string("auth_mode"), "apikey");
            if (layout.auth) { EXPECT_TRUE(auth->find("tokens")); }
            auto state = codex::read_takeover_state(codex_dir());
            ASSERT_TRUE(state);
            EXPECT_EQ(state->config_before, layout.config);
            EXPECT_EQ(state->auth_before, layout.auth);
            EXPECT_EQ(state->config_after, after);
            const std::size_t copies = backups();
            EXPECT_EQ(copies, (layout.config ? 1u : 0u) + (layout.auth ? 1u : 0u));
            if (op == Op::ReleaseAtOnce) {
                auto released = codex::restore_codex_config(cfg);
                ASSERT_TRUE(released) << released.error().chain();
                // `env uninstall` releases the profile, then the fixed targets: the second finds
                // no state, and the user's own provider named "vorn" is no takeover of ours.
                ASSERT_TRUE(codex::restore_codex_config(cfg));
            }
            EXPECT_EQ(state->web_search_injected, !original.contains("web_search"));

            std::string edited = after;
            toml::table meaning = original;
            switch (op) {
                case Op::Apply: continue;
                case Op::ApplyTwice: {
                    ASSERT_TRUE(codex::apply_codex_config(cfg));
                    EXPECT_EQ(*slurp(config_path()), after);
                    EXPECT_EQ(backups(), copies);
                    EXPECT_EQ(codex::read_takeover_state(codex_dir())->config_before, layout.config);
                    continue;
                }
                case Op::ReleaseAtOnce: {
                    EXPECT_EQ(slurp(config_path()), layout.config);
                    EXPECT_EQ(slurp(auth_path()), layout.auth);
                    EXPECT_FALSE(fs::exists(state_path()));
                    if (layout.link) { EXPECT_TRUE(fs::is_symlink(config_path())); }
                    // Everything is back as it was: the copies are not needed any more.
                    EXPECT_EQ(backups(), 0u);
                    EXPECT_FALSE(fs::exists(codex_dir() / codex::backup_folder_name));
                    EXPECT_EQ(codex::kept_codex_backups(), std::nullopt);
                    continue;
                }
                case Op::ReleaseAfterEdit:
                    edited = std::string(kUserPrefix) + edited;
                    meaning.insert("user_added", 7);
                    break;
                case Op::ReleaseAfterModelChange: {
                    const auto at = edited.find("\"vorn-gpt-4\"");
                    ASSERT_NE(at, std::string::npos);
                    edited.replace(at, 12, "\"mine\"");
                    meaning.insert_or_assign("model", "mine");
                    break;
                }
            }
            put(config_path(), edited);
            ASSERT_TRUE(codex::restore_codex_config(cfg));
            ASSERT_TRUE(codex::restore_codex_config(cfg));
            const std::string released = *slurp(config_path());
            EXPECT_EQ(read_toml(released), meaning) << released;
            // Only what is ours went: the user's edit stays, and every byte of the file from before.
            if (op == Op::ReleaseAfterEdit) { EXPECT_EQ(released, std::string(kUserPrefix) + layout.config.value_or("")); }
            if (layout.config) expect_comments_kept(*layout.config, released, layout.name, false);
            EXPECT_EQ(slurp(auth_path()), layout.auth);
            EXPECT_FALSE(fs::exists(state_path()));
            if (layout.link) { EXPECT_TRUE(fs::is_symlink(config_path())); }
            // The user changed the file meanwhile: the copies of the originals stay, and are named.
            EXPECT_EQ(backups(), copies);
            if (copies > 0) {
                EXPECT_EQ(codex::kept_codex_backups(), codex_dir() / codex::backup_folder_name);
            }
        }
    }
}

TEST_F(CodexTakeover, RefusalsWriteNothing) {
    put(config_path(), "model = [\n");
    auto bad = codex::apply_codex_config(cfg);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, config_path().string() + " 不是合法 TOML，已中止写入以免覆盖原文件");
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_FALSE(fs::exists(codex_dir() / codex::backup_folder_name));
    EXPECT_FALSE(fs::exists(auth_path()));

    fs::remove(config_path());
    put(auth_path(), "[1]");
    auto array = codex::apply_codex_config(cfg);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().message, "auth.json 顶层必须是 JSON object，已中止写入以免清空登录态");
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(*slurp(auth_path()), "[1]");
    EXPECT_FALSE(fs::exists(state_path()));

    put(auth_path(), "{");
    EXPECT_EQ(codex::apply_codex_config(cfg).error().message, "auth.json 不是合法 JSON，已中止写入以免清空 ChatGPT 登录态");

    // A named pipe is refused at once, never waited on, and stays.
    fs::remove(auth_path());
    ASSERT_EQ(::mkfifo(config_path().c_str(), 0600), 0);
    auto pipe = codex::apply_codex_config(cfg);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().message, config_path().string() + " 不是普通文件（命名管道、设备或套接字），已拒绝读取");
    EXPECT_EQ(fs::status(config_path()).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(auth_path()));
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_FALSE(codex::restore_codex_config(cfg));
}

// Every file of the Codex home with its bytes ("<folder>" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out[fs::relative(it->path(), root).string()] = it->is_directory() ? "<folder>" : slurp(it->path()).value_or("");
    return out;
}

// A takeover that fails at any write (a full disk) leaves the Codex home as it was: no copy of
// the user's key, no state, both files byte for byte, no folder it made. The next takeover and
// its release work as if the failed one had never run.
TEST_F(CodexTakeover, AFailedWriteLeavesEverythingAsItWas) {
    using Step = vorn::core::fs::test_hooks::Step;
    struct Case {
        const char* what;
        bool taken_over_before;  // a takeover in force already, this one rewrites it
        bool has_files;          // config.toml and auth.json there (else no Codex folder at all)
        Step step;
        std::string file;  // "": every write fails
    };
    const std::string state_name(codex::state_file_name);
    const Case cases[] = {
        {"the first copy", false, true, Step::CreateTemp, ""},
        {"the state", false, true, Step::Rename, state_name},
        {"config.toml", false, true, Step::Rename, "config.toml"},
        {"auth.json after config.toml", false, true, Step::Rename, "auth.json"},
        {"auth.json, no folder before", false, false, Step::Rename, "auth.json"},
        {"auth.json of a second takeover", true, true, Step::Rename, "auth.json"},
    };
    const std::string config = "# mine\nmodel = \"o3\"\n";
    const std::string auth = "{\"OPENAI_API_KEY\": \"sk-user\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex_dir());
        if (c.has_files) {
            put(config_path(), config);
            put(auth_path(), auth);
        }
        // A second takeover writes other texts: another port and key.
        AppConfig moved = cfg;
        moved.port = static_cast<std::uint16_t>(cfg.port + 1);
        moved.gateway_client_api_key = "another-key";
        if (c.taken_over_before) { ASSERT_TRUE(codex::apply_codex_config(cfg)); }
        const auto before = tree_of(codex_dir());
        vorn::core::fs::test_hooks::fail_at(c.step, c.file);
        auto failed = codex::apply_codex_config(moved);
        vorn::core::fs::test_hooks::fail_at(std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(tree_of(codex_dir()), before);
        if (!c.has_files) { EXPECT_FALSE(fs::exists(codex_dir())); }

        ASSERT_TRUE(codex::apply_codex_config(cfg));
        ASSERT_TRUE(codex::restore_codex_config(cfg));
        EXPECT_EQ(slurp(config_path()), c.has_files ? std::optional(config) : std::nullopt);
        EXPECT_EQ(slurp(auth_path()), c.has_files ? std::optional(auth) : std::nullopt);
        EXPECT_FALSE(fs::exists(codex_dir() / codex::backup_folder_name));
        if (!c.has_files) { EXPECT_FALSE(fs::exists(codex_dir())); }
    }
}

TEST_F(CodexTakeover, ModelNames) {
    struct Case {
        std::optional<const char*> env;
        std::optional<const char*> alias;
        const char* want;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, "vorn-gpt-4"}, {"OFF", std::nullopt, "gpt-4"},
                          {"off ", std::nullopt, "vorn-gpt-4"},      {"1", std::nullopt, "vorn-gpt-4"},
                          {"", std::nullopt, "vorn-gpt-4"},          {"Disabled", " qwen ", "qwen"},
                          {std::nullopt, "vorn-x", "vorn-x"},        {std::nullopt, "", "vorn-orvel"}};
    for (const auto& c : cases) {
        AppConfig config;
        if (c.alias) {
            vorn::routing::ProviderConfig p;
            p.id = "p1";
            p.model_alias = *c.alias;
            config.providers.push_back(p);
            config.active_provider_id = "p1";
        }
        if (c.env) ::setenv("VORN_CODEX_MODEL_ALIAS", *c.env, 1);
        else ::unsetenv("VORN_CODEX_MODEL_ALIAS");
        EXPECT_EQ(codex::codex_model_name(config), c.want) << c.env.value_or("(unset)");
    }
    ::unsetenv("VORN_CODEX_MODEL_ALIAS");
}

TEST_F(CodexTakeover, LegacyLayoutAndAuthCleanup) {
    const std::string base = vorn::routing::client_endpoints(cfg).openai_base;
    put(config_path(), "approval_policy = \"never\" # mine\nmodel_provider = \"vorn\"\nmodel = \"orvel\"\n"
                       "openai_base_url = \"http://127.0.0.1:1/v1\"\npreferred_auth_method = \"apikey\"\n"
                       "cli_auth_credentials_store = \"file\"\n\n[model_providers.vorn]\nname = \"VORN\"\n"
                       "base_url = \"http://127.0.0.1:1/v1\"\nwire_api = \"responses\"\n");
    put(auth_path(), "{\n  \"OPENAI_API_KEY\": \"mint-proxy-tok\",\n  \"auth_mode\": \"apikey\"\n}");
    vorn::routing::ProviderConfig active;
    active.id = "p1";
    cfg.providers.push_back(active);
    cfg.active_provider_id = "p1";
    vorn::core::log::CaptureSink sink;
    auto restored = codex::restore_codex_config(cfg);
    ASSERT_TRUE(restored) << restored.error().chain();
    EXPECT_EQ(*slurp(config_path()), "approval_policy = \"never\" # mine\n");
    EXPECT_EQ(sink.find(vorn::core::log::Level::Warn, codex::legacy_layout_warning).size(), 1u);
    EXPECT_FALSE(fs::exists(auth_path()));

    // Without the 1.1.7 layout only "vorn-" models and our base go.
    const std::string plain = "model = \"orvel\"\nopenai_base_url = \"" + base + "\"\npreferred_auth_method = \"apikey\"\n";
    put(config_path(), plain);
    ASSERT_TRUE(codex::restore_codex_config(cfg));
    EXPECT_EQ(*slurp(config_path()), "model = \"orvel\"\npreferred_auth_method = \"apikey\"\n");

    const std::string own = "{\n  \"OPENAI_API_KEY\": \"sk-mine\",\n  \"auth_mode\": \"apikey\"\n}";
    put(auth_path(), own);
    ASSERT_TRUE(codex::clean_codex_auth(auth_path(), cfg));
    EXPECT_EQ(*slurp(auth_path()), own);
    put(auth_path(), "{\"OPENAI_API_KEY\": \"vorn-abc\", \"x\": 1, \"auth_mode\": \"apikey\"}");
    ASSERT_TRUE(codex::clean_codex_auth(auth_path(), cfg));
    EXPECT_EQ(*slurp(auth_path()), "{\n  \"x\": 1\n}");
    put(auth_path(), "{\"OPENAI_API_KEY\": \"mint-proxy-tok\"}");  // no key mode: not ours
    ASSERT_TRUE(codex::clean_codex_auth(auth_path(), cfg));
    EXPECT_EQ(*slurp(auth_path()), "{\"OPENAI_API_KEY\": \"mint-proxy-tok\"}");
}

TEST_F(CodexTakeover, AuthMembersComeBackFromTheState) {
    const std::string login = "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null\n}";
    put(auth_path(), login);
    ASSERT_TRUE(codex::apply_codex_config(cfg));
    auto auth = vorn::core::json::parse(*slurp(auth_path()));
    auth->set("last_refresh", "later");  // Codex rewrote the file since
    put(auth_path(), vorn::core::json::write_pretty(*auth));
    ASSERT_TRUE(codex::restore_codex_config(cfg));
    EXPECT_EQ(*slurp(auth_path()), "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"last_refresh\": \"later\"\n}");
}

TEST_F(CodexTakeover, StatusPointsToGateway) {
    const std::string base = vorn::routing::client_endpoints(cfg).openai_base;
    struct Case {
        std::optional<std::string> config;
        bool points;
        std::optional<std::string> wire_api;
    };
    const std::string vorn_section = "[model_providers.vorn]\nbase_url = \"" + base + "\"\n";
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"model_provider = \"vorn\"\n" + vorn_section + "wire_api = \"responses\"\n", true, "responses"},
        {vorn_section, true, std::nullopt},
        {vorn_section + "wire_api = \"chat\"\n", false, "chat"},
        {"model_provider = \"openai\"\n" + vorn_section, false, std::nullopt},
        {"model_provider = 3\n" + vorn_section, true, std::nullopt},
        {"openai_base_url = \"" + base + "\"\n", true, std::nullopt},
        {"openai_base_url = \"" + base + "/\"\n", false, std::nullopt},
        {"model = [\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(codex_dir());
        if (c.config) put(config_path(), *c.config);
        auto st = codex::codex_config_status(cfg);
        EXPECT_EQ(st.points_to_gateway, c.points) << c.config.value_or("(none)");
        EXPECT_EQ(st.wire_api, c.wire_api) << c.config.value_or("(none)");
        EXPECT_EQ(st.config_path, config_path().string());
        EXPECT_FALSE(st.auth_file_exists);
    }
    put(auth_path(), "{}");
    EXPECT_TRUE(codex::codex_config_status(cfg).auth_file_exists);
    EXPECT_FALSE(codex::configured_codex_base_url());  // the invalid file of the last row
}

TEST(TakeoverStateRecord, Forms) {
    using codex::TakeoverState;
    auto four = vorn::core::record::read_json<TakeoverState>(R"(["a","b",null,"c"])");
    ASSERT_TRUE(four) << four.error().message;
    EXPECT_EQ(*four, (TakeoverState{"a", "b", std::nullopt, "c", false}));
    auto afters = vorn::core::record::read_json<TakeoverState>(R"( {"config_after":"x","auth_after":"y","z":1} )");
    ASSERT_TRUE(afters);
    EXPECT_EQ(*afters, (TakeoverState{std::nullopt, "x", std::nullopt, "y", false}));
    auto no_auth = vorn::core::record::read_json<TakeoverState>(R"({"config_after":"x"})");
    ASSERT_FALSE(no_auth);
    EXPECT_TRUE(no_auth.error().message.starts_with("missing field `auth_after`")) << no_auth.error().message;
    EXPECT_FALSE(vorn::core::record::read_json<TakeoverState>(R"({"config_after":"x","auth_after":"y","auth_after":"z"})"));
    EXPECT_FALSE(vorn::core::record::read_json<TakeoverState>(R"(["a","b",null])"));
    EXPECT_EQ(codex::takeover_state_json({std::nullopt, "中", std::nullopt, "\"q\"", true}),
              "{\n  \"config_before\": null,\n  \"config_after\": \"中\",\n  \"auth_before\": null,\n"
              "  \"auth_after\": \"\\\"q\\\"\",\n  \"web_search_injected\": true\n}");

    vorn::test::TempHome home;
    put(home.path() / "s" / codex::state_file_name, R"({"config_after":"x"})");
    EXPECT_FALSE(codex::read_takeover_state(home.path() / "s"));
}

TEST_F(CodexTakeover, NewFilesInTableOrderAndOwnerOnly) {
    const std::string base = vorn::routing::client_endpoints(cfg).openai_base;
    put(auth_path(), "{}");
    ASSERT_TRUE(codex::apply_codex_config(cfg));
    EXPECT_EQ(*slurp(config_path()),
              "model_provider = \"vorn\"\nmodel = \"vorn-gpt-4\"\nopenai_base_url = \"" + base +
                  "\"\npreferred_auth_method = \"apikey\"\ncli_auth_credentials_store = \"file\"\n"
                  "web_search = \"disabled\"\n\n[model_providers.vorn]\nname = \"VORN\"\nbase_url = \"" + base +
                  "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n\n[model_providers.vorn.capabilities]\n"
                  "remote_compaction = \"unsupported\"\nexternal_web_access = false\n");
    EXPECT_EQ(*slurp(auth_path()), "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"mint-proxy-tok\"\n}");
    auto mode = [](const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(state_path()), 0600u);
    for (const auto& e : fs::directory_iterator(codex_dir() / codex::backup_folder_name)) EXPECT_EQ(mode(e.path()), 0600u);
    fs::remove(auth_path());
    fs::remove(state_path());
    ASSERT_TRUE(codex::apply_codex_config(cfg));
    EXPECT_EQ(*slurp(auth_path()), "{\n  \"OPENAI_API_KEY\": \"mint-proxy-tok\",\n  \"auth_mode\": \"apikey\"\n}");
    EXPECT_EQ(mode(auth_path()), 0600u);
}
