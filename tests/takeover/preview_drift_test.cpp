// The takeover preview, the drift probe and the profile list over a temp home.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/record/record.hpp"
#include "core/os/config_paths.hpp"
#include "takeover/apply.hpp"
#include "takeover/preview.hpp"
#include "takeover/profile_list.hpp"
#include "routing/clients/profile_store.hpp"
#include "routing/clients/views.hpp"
#include "takeover_fixture.hpp"

namespace takeover = vorn::takeover;
namespace routing = vorn::routing;
namespace stdfs = std::filesystem;
using vorn::test::put;
using vorn::test::slurp;

namespace {

class Preview : public vorn::test::TakeoverHome {
protected:
    void store_custom(const std::string& id, std::map<std::string, std::string> env,
                      std::vector<std::string> clear = {}) {
        routing::TakeoverProfile p;
        p.id = id;
        p.name = "Custom " + id;
        p.protocol = "openai";
        p.env_vars = std::move(env);
        p.clear_vars = std::move(clear);
        ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), p));
    }
};

const std::string mcp_note =
    "MCP server 由客户端自己的 [mcp_servers] 配置管理，VORN 不代管；read_mcp_resource 等工具能否使用取决于客户端侧是否已启动 "
    "server";
const std::string alias_note =
    "客户端看到的模型名会加 vorn- 前缀，避免继承官方模型的 code_mode_only / use_responses_lite 工具协议；若这版 Codex "
    "对未知 slug 表现异常，设环境变量 VORN_CODEX_MODEL_ALIAS=off 后重新接入即可回退";

TEST_F(Preview, Profiles) {
    auto codex = takeover::preview_takeover(config_dir(), config(), "codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->config_kind, "codex_toml");
    ASSERT_EQ(codex->config_writes.size(), 14u);
    std::size_t in_config = 0;
    for (const auto& w : codex->config_writes) in_config += w.path == "~/.codex/config.toml";
    EXPECT_EQ(in_config, 12u);
    EXPECT_EQ(codex->config_writes[12], (routing::ConfigWrite{"~/.codex/auth.json", "auth_mode"}));
    EXPECT_EQ(codex->config_writes[13], (routing::ConfigWrite{"~/.codex/auth.json", "OPENAI_API_KEY"}));
    ASSERT_GE(codex->warnings.size(), 2u);
    EXPECT_EQ(codex->warnings[0], mcp_note);
    EXPECT_EQ(codex->warnings[1], alias_note);
    EXPECT_TRUE(codex->revertable);
    EXPECT_TRUE(codex->env_cleared.empty());

    auto claude = takeover::preview_takeover(config_dir(), config(), "Claude-Code");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->profile_id, "claude-code");
    EXPECT_EQ(claude->config_kind, "user_env");
    EXPECT_EQ(claude->env_names, (std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"}));
    EXPECT_EQ(claude->env_cleared, (std::vector<std::string>{"ANTHROPIC_API_KEY", "CLAUDE_CODE_API_KEY"}));
    EXPECT_TRUE(claude->config_writes.empty());
    const std::string skills = (home() / ".claude" / "skills").string();
    EXPECT_EQ(claude->skill_dirs, (std::vector<std::string>{skills}));
    EXPECT_EQ(claude->warnings, (std::vector<std::string>{"技能目录尚不存在，接入时会创建 " + skills}));
    stdfs::create_directories(skills);
    EXPECT_TRUE(takeover::preview_takeover(config_dir(), config(), "claude-code")->warnings.empty());

    store_custom("my-tool", {{"MY_KEY", "{client_key}"}, {"MY_URL", "{openai_base}"}}, {"MY_URL", "OLD_KEY", "OLD_KEY"});
    auto custom = takeover::preview_takeover(config_dir(), config(), "my-tool");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->config_kind, "user_env");
    EXPECT_EQ(custom->note, "自定义客户端：能力未声明，请核对环境变量与技能目录后再接入");
    EXPECT_FALSE(custom->revertable);
    EXPECT_TRUE(custom->config_writes.empty());
    EXPECT_EQ(custom->env_cleared, (std::vector<std::string>{"OLD_KEY"}));
    ASSERT_GE(custom->warnings.size(), 2u);
    EXPECT_EQ(custom->warnings[0], "自定义客户端未声明能力，请核对环境变量与技能目录后再接入");
    EXPECT_EQ(custom->warnings[1], "该客户端暂不支持自动回滚，请自行记录原有配置");

    auto unknown = takeover::preview_takeover(config_dir(), config(), "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未找到接管模板：nope");
}

TEST_F(Preview, BrokenCodexConfigIsNamed) {
    const stdfs::path codex_home = home() / "elsewhere";
    put(codex_home / "config.toml", "model = \n[[broken\n");
    ::setenv("CODEX_HOME", codex_home.c_str(), 1);
    auto codex = takeover::preview_takeover(config_dir(), config(), "codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->warnings.at(2),
              (codex_home / "config.toml").string() + " 不是合法 TOML，接入会被拒绝；请先修复该文件");
    EXPECT_EQ(codex->config_writes.front().path, "~/.codex/config.toml");
    put(codex_home / "config.toml", "model = \"o3\"\n");
    auto fixed = takeover::preview_takeover(config_dir(), config(), "codex");
    ASSERT_TRUE(fixed);
    for (const auto& w : fixed->warnings) EXPECT_EQ(w.find("TOML"), std::string::npos) << w;
}

TEST_F(Preview, ConflictsWithActiveTakeovers) {
    store_custom("other-claude", {{"ANTHROPIC_BASE_URL", "http://elsewhere.invalid"},
                                  {"ANTHROPIC_AUTH_TOKEN", "{client_key}"},
                                  {"A_FIRST", "x"}});
    store_custom("same-claude", {{"ANTHROPIC_BASE_URL", "{anthropic_base}"}});
    auto cfg = config();
    cfg.active_takeover_ids = {"claude-code", "gone", "OTHER-CLAUDE"};
    const std::string conflict = "与已接管的「Claude Code」在环境变量 ANTHROPIC_BASE_URL 上取值冲突";
    auto other = takeover::preview_takeover(config_dir(), cfg, "other-claude");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->warnings.back(), conflict);
    EXPECT_EQ(std::count(other->warnings.begin(), other->warnings.end(), conflict), 1);
    auto same = takeover::preview_takeover(config_dir(), cfg, "same-claude");
    ASSERT_TRUE(same);
    // The same value as Claude Code's is no conflict; the other active custom profile's is.
    std::vector<std::string> conflicts;
    for (const auto& w : same->warnings)
        if (w.find("冲突") != std::string::npos) conflicts.push_back(w);
    EXPECT_EQ(conflicts,
              (std::vector<std::string>{"与已接管的「Custom other-claude」在环境变量 ANTHROPIC_BASE_URL 上取值冲突"}));
}

TEST_F(Preview, DriftProbe) {
    auto cfg = config();
    for (auto id : {"claude-code", "CODEX", "dsh"}) {
        auto r = takeover::probe_profile_drift(config_dir(), cfg, id);
        ASSERT_TRUE(r) << id;
        if (std::string_view(id) != "dsh") {
            EXPECT_EQ(*r, (routing::TakeoverDriftReport{false, ""})) << id;
        }
    }
    EXPECT_EQ(takeover::probe_profile_drift(config_dir(), cfg, "nope").error().message, "未找到接管模板：nope");

    ASSERT_TRUE(takeover::apply_takeover_profile(config_dir(), cfg, "workbuddy"));
    EXPECT_EQ(*takeover::probe_profile_drift(config_dir(), cfg, "WORKBUDDY"), (routing::TakeoverDriftReport{false, ""}));
    const stdfs::path models = home() / ".workbuddy" / "models.json";
    std::string text = *slurp(models);
    const std::string key = "\"mint-proxy-tok\"";
    ASSERT_NE(text.find(key), std::string::npos);
    text.replace(text.find(key), key.size(), "\"edited-by-hand\"");
    put(models, text);
    auto drift = takeover::probe_profile_drift(config_dir(), cfg, "WORKBUDDY");
    ASSERT_TRUE(drift);
    EXPECT_TRUE(drift->drifted);
    EXPECT_NE(drift->detail.find("orvel 的 API Key 已改动"), std::string::npos) << drift->detail;
    for (auto id : {"claude-code", "codex"})
        EXPECT_FALSE(takeover::probe_profile_drift(config_dir(), cfg, id)->drifted) << id;

    ASSERT_TRUE(takeover::release_takeover_profile(config_dir(), cfg, "workbuddy"));
    vorn::core::os::ScopedHomeResolver no_home([] { return std::optional<stdfs::path>{}; });
    EXPECT_EQ(*takeover::probe_profile_drift(config_dir(), cfg, "workbuddy"),
              (routing::TakeoverDriftReport{true, "无法解析 WorkBuddy 路径"}));
}

TEST_F(Preview, ProfileListAndStoredProfiles) {
    auto list = takeover::takeover_status_list(config_dir(), config());
    ASSERT_EQ(list.size(), 4u);
    const char* ids[] = {"claude-code", "codex", "workbuddy", "dsh"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].id, ids[i]);
        EXPECT_TRUE(list[i].builtin);
        EXPECT_TRUE(list[i].can_delete);
        EXPECT_FALSE(list[i].configured);
    }
    EXPECT_EQ(list[0].env_preview.at("ANTHROPIC_BASE_URL"), base());
    EXPECT_TRUE(takeover::load_custom_profiles(config_dir()).empty());

    store_custom("zeta", {});
    store_custom("CODEX", {});
    ASSERT_TRUE(routing::delete_takeover_profile(config_dir(), "dsh"));
    auto stored = takeover::load_custom_profiles(config_dir());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, "zeta");
    EXPECT_EQ(stored[1].id, "CODEX");
    list = takeover::takeover_status_list(config_dir(), config());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].id, "zeta");
    EXPECT_FALSE(list[3].builtin);
}

TEST(TakeoverRecords, CapabilitiesAndViews) {
    const auto targets = routing::config_targets();
    ASSERT_EQ(targets.size(), 24u);
    EXPECT_EQ(targets.front().id, "claude-code");
    EXPECT_EQ(targets.back().id, "droid");
    EXPECT_EQ(targets.front().config_kind, "user_env");
    EXPECT_FALSE(targets.front().config_path);
    EXPECT_EQ(targets.front().writable_fields, (std::vector<std::string>{"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}));
    EXPECT_EQ(targets[1].config_path, "~/.codex/config.toml");
    EXPECT_EQ(targets[1].writable_fields.size(), 14u);
    for (const auto& t : targets) {
        EXPECT_TRUE(t.revertable) << t.id;
        if (t.id == "vscode") {
            EXPECT_EQ(t.skill_dirs.size(), 2u);
        }
    }
    EXPECT_EQ(vorn::core::json::write(vorn::core::record::to_value(targets.front())),
              "{\"id\":\"claude-code\",\"name\":\"Claude Code\",\"config_kind\":\"user_env\",\"config_path\":null,"
              "\"writable_fields\":[\"ANTHROPIC_BASE_URL\",\"ANTHROPIC_AUTH_TOKEN\"],\"skill_dirs\":[\"~/.claude/skills\"],"
              "\"note\":\"仅写用户环境变量，不改 Claude Code 配置文件；同时清除会冲突的 API Key 变量\",\"revertable\":true}");

    routing::ClientsEnvReport report;
    EXPECT_EQ(vorn::core::json::write(vorn::core::record::to_value(report)),
              "{\"listen_url\":\"\",\"gateway_reachable\":false,"
              "\"claude\":{\"client\":\"\",\"configured\":false,\"variables\":{},\"missing\":[],\"issues\":[],\"note\":\"\"},"
              "\"codex\":{\"client\":\"\",\"configured\":false,\"variables\":{},\"missing\":[],\"issues\":[],\"note\":\"\"},"
              "\"has_issues\":false}");
    routing::TakeoverPreview preview;
    EXPECT_EQ(vorn::core::json::write(vorn::core::record::to_value(preview)),
              "{\"profile_id\":\"\",\"profile_name\":\"\",\"config_kind\":\"\",\"env_names\":[],\"env_cleared\":[],"
              "\"config_writes\":[],\"skill_dirs\":[],\"warnings\":[],\"note\":\"\",\"revertable\":false}");
    EXPECT_EQ(vorn::core::json::write(vorn::core::record::to_value(routing::TakeoverDriftReport{true, "x"})),
              "{\"drifted\":true,\"detail\":\"x\"}");
}

}  // namespace
