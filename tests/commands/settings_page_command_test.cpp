// The preset and workspace-rules commands as the settings pages call them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_fixture.hpp"
#include "core/fs/files.hpp"
#include "routing/records/workspace_rules.hpp"
#include "routing/settings/config_file.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir))->config;
}

TEST(PresetCommands, ListSaveApplyDeleteExportImport) {
    CommandFixture f;
    auto list = parsed(f.answer("list_config_presets"));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.as_array().size(), 3u);
    EXPECT_EQ(f.answer("save_config_preset"), "error: 命令 save_config_preset 缺少参数 name");
    EXPECT_FALSE(std::filesystem::exists(f.app.config_dir / "config-presets.json"));
    EXPECT_EQ(f.answer("delete_config_preset", R"({"id":"builtin-work"})"), "error: 内置预设不可删除：builtin-work");

    f.app.config->update([](routing::AppConfig& c) { c.failover_enabled = false; });
    auto saved = parsed(f.answer("save_config_preset", R"({"name":" mine "})"));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(member(saved, "name"), "\"mine\"");
    const std::string id = saved.find("id")->as_string();

    f.app.config->update([](routing::AppConfig& c) { c.failover_enabled = true; });
    ASSERT_EQ(member(parsed(f.answer("apply_config_preset", R"({"id":")" + id + "\"}")), "id"), "\"" + id + "\"");
    EXPECT_FALSE(f.app.config_copy().failover_enabled);
    EXPECT_FALSE(on_disk(f).failover_enabled);

    auto exported = parsed(f.answer("export_config_preset", R"({"id":")" + id + "\"}"));
    ASSERT_TRUE(exported.is_string());
    core::json::Value args = core::json::Value::object();
    args.set("json", exported);
    EXPECT_EQ(f.answer("import_config_preset", core::json::write(args)), "error: 已存在同名预设：mine");
    EXPECT_EQ(f.answer("import_config_preset", R"({"json":"not json"})"),
              "error: 预设 JSON 格式错误或缺少必填字段（name / settings）");
    EXPECT_EQ(f.answer("delete_config_preset", R"({"id":")" + id + "\"}"), "null");
    auto imported = parsed(f.answer("import_config_preset", core::json::write(args)));
    ASSERT_TRUE(imported.is_object());
    EXPECT_NE(member(imported, "id"), "\"" + id + "\"");
}

TEST(PresetCommands, EdgeCases) {
    CommandFixture f;
    const auto file = f.app.config_dir / "config-presets.json";
    ASSERT_EQ(f.answer("save_config_preset", R"({"name":"kept"})").rfind("{", 0), 0u);
    const std::string before = core::fs::read_file(file).value();
    EXPECT_EQ(f.answer("delete_config_preset", R"({"id":"builtin-work"})"), "error: 内置预设不可删除：builtin-work");
    EXPECT_EQ(core::fs::read_file(file).value(), before);

    // A name with the word secret in it (any case) is not exported.
    auto secret = parsed(f.answer("save_config_preset", R"({"name":"My SeCrEt one"})"));
    ASSERT_TRUE(secret.is_object());
    EXPECT_EQ(f.answer("export_config_preset", R"({"id":")" + secret.find("id")->as_string() + "\"}"),
              "error: 导出内容疑似含敏感字段（secret），已拒绝导出");

    // A built-in's export imports as a user preset of the built-in's name, which a save refuses.
    auto exported = parsed(f.answer("export_config_preset", R"({"id":"builtin-work"})"));
    ASSERT_TRUE(exported.is_string());
    const std::string builtin_name = member(parsed(exported.as_string()), "name");
    core::json::Value args = core::json::Value::object();
    args.set("json", exported);
    auto imported = parsed(f.answer("import_config_preset", core::json::write(args)));
    ASSERT_TRUE(imported.is_object());
    EXPECT_EQ(member(imported, "name"), builtin_name);
    EXPECT_NE(member(imported, "id"), "\"builtin-work\"");
    core::json::Value save_args = core::json::Value::object();
    save_args.set("name", parsed(builtin_name));
    EXPECT_EQ(f.answer("save_config_preset", core::json::write(save_args)),
              "error: 预设名与内置档冲突：" + parsed(builtin_name).as_string());

    EXPECT_EQ(f.answer("import_config_preset", R"({"json":"{\"name\":\"x\"}"})"),
              "error: 预设 JSON 格式错误或缺少必填字段（name / settings）");
}

TEST(WorkspaceRules, LimitsAndTheTemplate) {
    CommandFixture f;
    auto rules = [&](const std::string& text, const std::string& habits = "[]") {
        return f.answer("set_workspace_rules", R"({"rules":{"enabled":true,"rules_text":")" + text +
                                                   R"(","doc_habits":)" + habits + "}}");
    };
    const std::string answer = rules("  " + repeat("字", 8000) + "  ");
    ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer.substr(0, 200);
    EXPECT_EQ(f.app.config_copy().workspace_rules.rules_text, repeat("字", 8000));
    EXPECT_EQ(on_disk(f).workspace_rules.rules_text, repeat("字", 8000));
    EXPECT_EQ(rules(repeat("字", 8001)), "error: 全局规则过长（最多约 8000 字）");
    EXPECT_EQ(f.app.config_copy().workspace_rules.rules_text, repeat("字", 8000));

    std::string twenty = "[";
    for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"path":"d)" + std::to_string(i) + R"(.md","note":"","enabled":true})";
    twenty += "]";
    EXPECT_EQ(rules("r", twenty), "error: 文档习惯最多 20 条");

    EXPECT_EQ(f.answer("set_workspace_inject_template", R"({"template":")" + repeat("x", 8001) + "\"}"),
              "error: 注入文案过长（最多约 8000 字）");
    core::json::Value args = core::json::Value::object();
    args.set("template", core::json::Value("  \n" + std::string(routing::builtin_inject_template) + "\n "));
    ASSERT_EQ(f.answer("set_workspace_inject_template", core::json::write(args)).rfind("error", 0), std::string::npos);
    EXPECT_EQ(f.app.config_copy().workspace_rules.inject_template, "");

    auto tpl = parsed(f.answer("default_workspace_inject_template"));
    ASSERT_TRUE(tpl.is_string());
    EXPECT_EQ(tpl.as_string().size(), 423u);
}

TEST(WorkspaceRules, TestNotify) {
    FakeUpstream hook;
    struct Case {
        std::optional<ScriptedResponse> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {ScriptedResponse::json(200, R"({"errcode":0})"), "\"已发送测试消息\""},
        {ScriptedResponse::text(200, ""), "\"已发送测试消息\""},
        {ScriptedResponse::json(200, R"({"errcode":1,"errmsg":"bad"})"), "error: webhook errcode=1: bad"},
        {ScriptedResponse::json(200, R"({"errcode":1})"), "error: webhook errcode=1: unknown"},
        {ScriptedResponse::text(404, "nf"), "error: webhook 返回 HTTP 404: nf"},
    };
    CommandFixture f;
    EXPECT_EQ(f.answer("test_workspace_notify"), "error: 请先启用 Webhook 通知");
    f.app.config->update([](routing::AppConfig& c) {
        c.workspace_rules.notify_enabled = true;
        c.workspace_rules.notify_webhook = "   ";
    });
    EXPECT_EQ(f.answer("test_workspace_notify"), "error: 请先填写 Webhook");
    f.app.config->update([&](routing::AppConfig& c) { c.workspace_rules.notify_webhook = " " + hook.url("/hook") + " "; });
    for (const auto& c : cases) {
        hook.push(*c.answer);
        EXPECT_EQ(f.answer("test_workspace_notify"), c.expected);
    }
    auto body = parsed(hook.last_request()->body);
    EXPECT_EQ(member(body, "msgtype"), "\"markdown\"");
    EXPECT_EQ(member(*body.find("markdown"), "title"), "\"VORN 测试\"");
    EXPECT_EQ(member(*body.find("markdown"), "text"), "\"### VORN 全局规则\\nWebhook 通知已连通。\"");
    EXPECT_EQ(hook.last_request()->method, "POST");

    const std::uint16_t dead = free_port();
    f.app.config->update([&](routing::AppConfig& c) {
        c.workspace_rules.notify_webhook = "http://127.0.0.1:" + std::to_string(dead) + "/hook";
    });
    EXPECT_EQ(f.answer("test_workspace_notify"), "error: webhook 请求失败");
}

}  // namespace
}  // namespace vorn::test
