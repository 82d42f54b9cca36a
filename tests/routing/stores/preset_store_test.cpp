// Configuration presets: the built-in three, the user file and the six commands.

#include <fstream>

#include <gtest/gtest.h>

#include "core/time/clock.hpp"
#include "core/log/capture.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/stores/preset_store.hpp"
#include "support/temp_home.hpp"

namespace r = vorn::routing;
namespace rec = vorn::core::record;
using vorn::core::time::ManualClock;

namespace {

// The settings side, as the command runtime would hold it.
class FakeHost : public r::PresetSettingsHost {
public:
    r::PresetSettings settings{std::string("p1"), true, std::nullopt, 5000, false, true};
    std::vector<std::string> providers{"p1", "p2"};
    int persisted = 0;
    bool fail_persist = false;

    r::PresetSettings current() override { return settings; }
    bool has_provider(std::string_view id) override {
        return std::find(providers.begin(), providers.end(), id) != providers.end();
    }
    void assign(const r::PresetSettings& s) override {
        if (s.active_provider_id) settings.active_provider_id = s.active_provider_id;
        settings.failover_enabled = s.failover_enabled;
        settings.upstream_retry_budget_ms = s.upstream_retry_budget_ms;
        settings.upstream_retry_single_ms = s.upstream_retry_single_ms;
        settings.experimental_free_idle_probe_enabled = s.experimental_free_idle_probe_enabled;
        settings.experimental_free_auto_rotate = s.experimental_free_auto_rotate;
    }
    vorn::core::Status persist_and_apply() override {
        ++persisted;
        if (fail_persist) return vorn::core::fail("保存失败");
        return vorn::core::ok();
    }
};

class PresetStore : public vorn::test::TempHomeTest {
protected:
    std::filesystem::path file() const { return config_dir() / "config-presets.json"; }
    void write(const std::string& text) {
        std::filesystem::create_directories(config_dir());
        std::ofstream(file()) << text;
    }
    std::string read() const {
        std::ifstream in(file());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::string error_of(const auto& result) const { return result ? std::string("ok") : result.error().message; }

    ManualClock clock{vorn::core::time::from_ms(1'760'000'000'000)};
    FakeHost host;
};

std::vector<std::string> ids(const std::vector<r::ConfigPreset>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
}

TEST_F(PresetStore, ListsBuiltinsFirst) {
    vorn::core::log::CaptureSink log;
    auto list = r::list_config_presets(config_dir());
    auto events = log.find(vorn::core::log::Level::Info, "list config presets");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vorn_lib::presets");
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("count")), 3u);
    EXPECT_EQ(std::get<std::string>(*events[0].field("action")), "list_config_presets");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"builtin-work", "builtin-save", "builtin-turbo"}));
    for (const auto& p : *list) {
        EXPECT_TRUE(p.builtin);
        EXPECT_EQ(p.updated_at, "2026-01-01T00:00:00Z");
    }
    EXPECT_FALSE((*list)[2].settings.failover_enabled);
    EXPECT_TRUE((*list)[1].settings.experimental_free_auto_rotate);
    EXPECT_FALSE(std::filesystem::exists(config_dir()));

    write(" \n\t");
    EXPECT_EQ(r::list_config_presets(config_dir())->size(), 3u);
    write("[]");
    EXPECT_EQ(r::list_config_presets(config_dir())->size(), 3u);
}

TEST_F(PresetStore, LoadingTheUserFile) {
    const std::string settings =
        R"("settings":{"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":false})";
    write("[{\"id\":\"builtin-save\",\"name\":\"x\",\"builtin\":true," + settings + ",\"updatedAt\":\"t\"}," +
          "{\"id\":\"c1\",\"name\":\"a\",\"builtin\":true,\"extra\":1," + settings + ",\"updatedAt\":\"t\"}," +
          "{\"id\":\"c1\",\"name\":\"b\",\"builtin\":false," + settings + ",\"updatedAt\":\"t\"}]");
    auto user = r::load_config_presets(config_dir());
    ASSERT_TRUE(user.has_value()) << user.error().message;
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ((*user)[0].name, "a");
    EXPECT_FALSE((*user)[0].builtin);
    EXPECT_FALSE((*user)[0].settings.upstream_retry_budget_ms.has_value());

    const std::string path = (config_dir() / "config-presets.json").string();
    for (const std::string& bad : {std::string("{}"), "[{\"id\":\"c\",\"name\":\"a\",\"builtin\":false," + settings + "}]",
                                   std::string("[1] x")}) {
        write(bad);
        auto r = r::list_config_presets(config_dir());
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "配置预设文件格式错误 " + path);
        // A file that does not load is never written over by a command.
        EXPECT_FALSE(r::save_config_preset(config_dir(), "n", host, clock).has_value());
        EXPECT_EQ(read(), bad);
    }
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(error_of(r::load_config_presets(config_dir())), "无法读取配置预设文件 " + path);
}

TEST_F(PresetStore, SaveCurrentSettings) {
    EXPECT_EQ(error_of(r::save_config_preset(config_dir(), " 稳定工作 ", host, clock)), "预设名与内置档冲突：稳定工作");
    EXPECT_EQ(error_of(r::save_config_preset(config_dir(), " \t", host, clock)), "预设名称不能为空");
    const std::string forty(40, 'x');
    EXPECT_EQ(error_of(r::save_config_preset(config_dir(), forty + "y", host, clock)), "预设名称过长（最多 40 字）");
    std::string forty_cjk;
    for (int i = 0; i < 40; ++i) forty_cjk += "字";
    EXPECT_EQ(error_of(r::save_config_preset(config_dir(), forty_cjk, host, clock)), "ok");

    auto team = r::save_config_preset(config_dir(), " team ", host, clock);
    ASSERT_TRUE(team.has_value());
    EXPECT_EQ(team->name, "team");
    EXPECT_EQ(team->id, "custom-1760000000001");  // the first one took ...000
    EXPECT_FALSE(team->builtin);
    EXPECT_EQ(team->settings, host.settings);
    EXPECT_EQ(team->updated_at, "2025-10-09T08:53:20+00:00");

    clock.advance(std::chrono::milliseconds(1500));
    host.settings.failover_enabled = false;
    auto again = r::save_config_preset(config_dir(), "TEAM", host, clock);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, team->id);
    EXPECT_EQ(again->name, "team");
    EXPECT_EQ(again->updated_at, "2025-10-09T08:53:21.500+00:00");
    auto user = r::load_config_presets(config_dir()).value();
    ASSERT_EQ(user.size(), 2u);
    EXPECT_FALSE(user[1].settings.failover_enabled);
    EXPECT_EQ(read().substr(0, 9), "[\n  {\n   ");
    EXPECT_NE(read().back(), '\n');
}

TEST_F(PresetStore, Apply) {
    auto turbo = r::apply_config_preset(config_dir(), "builtin-turbo", host);
    ASSERT_TRUE(turbo.has_value());
    EXPECT_EQ(host.settings, (r::PresetSettings{std::string("p1"), false, 480000, 60000, false, false}));
    EXPECT_EQ(host.persisted, 1);

    vorn::core::log::CaptureSink log;
    EXPECT_EQ(error_of(r::apply_config_preset(config_dir(), "nope", host)), "未找到配置预设：nope");
    auto failed = log.find(vorn::core::log::Level::Warn, "apply config preset failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*failed[0].field("preset_id")), "nope");
    EXPECT_EQ(std::get<std::string>(*failed[0].field("result")), "error");
    EXPECT_EQ(failed[0].field("error"), nullptr);
    auto saved = r::import_config_preset(
        config_dir(),
        R"({"name":"gone","settings":{"activeProviderId":"p9","failoverEnabled":true,)"
        R"("experimentalFreeIdleProbeEnabled":true,"experimentalFreeAutoRotate":true}})",
        clock);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    const auto before = host.settings;
    EXPECT_EQ(error_of(r::apply_config_preset(config_dir(), saved->id, host)), "预设指定的模型渠道不存在：p9");
    EXPECT_EQ(host.settings, before);
    EXPECT_EQ(host.persisted, 1);

    host.providers.push_back("p9");
    host.fail_persist = true;
    EXPECT_EQ(error_of(r::apply_config_preset(config_dir(), saved->id, host)), "保存失败");
    EXPECT_EQ(host.settings.active_provider_id, "p9");  // kept in memory
    EXPECT_FALSE(host.settings.upstream_retry_budget_ms.has_value());
}

TEST_F(PresetStore, DeleteAndExport) {
    EXPECT_EQ(error_of(r::delete_config_preset(config_dir(), "builtin-save")), "内置预设不可删除：builtin-save");
    EXPECT_EQ(error_of(r::delete_config_preset(config_dir(), "Builtin-save")), "未找到配置预设：Builtin-save");

    auto text = r::export_config_preset(config_dir(), "builtin-work");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->substr(0, 30), "{\n  \"id\": \"builtin-work\",\n  \"n");
    auto copy = r::import_config_preset(config_dir(), *text, clock);
    ASSERT_TRUE(copy.has_value()) << copy.error().message;
    EXPECT_FALSE(copy->builtin);
    EXPECT_EQ(copy->name, "稳定工作");
    EXPECT_EQ(copy->id.rfind("custom-", 0), 0u);

    for (auto [name, word] : {std::pair{"Secret x", "secret"}, {"my PassWord", "password"}}) {
        auto p = r::save_config_preset(config_dir(), name, host, clock);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(error_of(r::export_config_preset(config_dir(), p->id)),
                  std::string("导出内容疑似含敏感字段（") + word + "），已拒绝导出");
    }
    host.settings.active_provider_id = "my-ApiKey";
    auto p = r::save_config_preset(config_dir(), "plain", host, clock);
    EXPECT_EQ(error_of(r::export_config_preset(config_dir(), p->id)), "导出内容疑似含敏感字段（apikey），已拒绝导出");

    EXPECT_EQ(error_of(r::delete_config_preset(config_dir(), copy->id)), "ok");
    EXPECT_EQ(error_of(r::delete_config_preset(config_dir(), copy->id)), "未找到配置预设：" + copy->id);
    EXPECT_EQ(r::list_config_presets(config_dir())->size(), 6u);
}

TEST_F(PresetStore, ImportChecks) {
    const char* format = "预设 JSON 格式错误或缺少必填字段（name / settings）";
    auto doc = [](std::string name, std::string extra) {
        return R"({"name":")" + name + R"(","settings":{"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,)" +
               R"("experimentalFreeAutoRotate":false)" + extra + "}}";
    };
    struct Case {
        std::string json;
        std::string want;
    };
    const Case cases[] = {
        {"{}", format},
        {"[1]", format},
        {R"({"name":"a","settings":{"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":false}})",
         format},
        {doc("a", "") + " x", format},
        {doc(" ", ""), "预设名称不能为空"},
        {doc("a", R"(,"upstreamRetryBudgetMs":0)"), "上游重试总预算 不在合理范围（1..=86400000 毫秒）"},
        {doc("a", R"(,"upstreamRetryBudgetMs":86400001)"), "上游重试总预算 不在合理范围（1..=86400000 毫秒）"},
        {doc("a", R"(,"upstreamRetrySingleMs":0)"), "单次等待上限 不在合理范围（1..=86400000 毫秒）"},
        {doc("a", R"(,"activeProviderId":"  ")"), "模型渠道 ID 不能为空白"},
        {doc("a", R"(,"upstreamRetryBudgetMs":86400000,"upstreamRetrySingleMs":null,"activeProviderId":" p1 ")"), "ok"},
        {doc(" A ", ""), "已存在同名预设：A"},
        {doc("稳定工作", ""), "ok"},  // built-in names are not compared on import
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(r::import_config_preset(config_dir(), "\n " + c.json + " \n", clock)), c.want) << c.json;
    auto user = r::load_config_presets(config_dir()).value();
    ASSERT_EQ(user.size(), 2u);
    EXPECT_EQ(user[0].settings.active_provider_id, "p1");
    EXPECT_EQ(user[0].settings.upstream_retry_budget_ms, 86400000u);
    EXPECT_FALSE(user[0].settings.upstream_retry_single_ms.has_value());
    EXPECT_NE(user[0].id, user[1].id);
}

}  // namespace

namespace {

// Applying through the settings record, with a persist-and-apply that writes `config.toml`.
class PresetApplyConfig : public vorn::test::TempHomeTest {};

TEST_F(PresetApplyConfig, AppliedPresetReachesTheSettingsFile) {
    namespace st = vorn::routing::settings;
    const auto paths = vorn::core::os::config_paths_in(config_dir());
    r::AppConfig config;
    for (const char* id : {"p1", "p2"}) {
        r::ProviderConfig p;
        p.id = id;
        p.name = id;
        p.base_url = "http://127.0.0.1:9/v1";
        p.enabled = true;
        config.providers.push_back(p);
    }
    config.active_provider_id = "p2";
    config.experimental_free_auto_rotate = true;
    std::shared_mutex lock;
    int persisted = 0;
    r::ConfigPresetHost host(lock, config, [&](const r::AppConfig& cfg) {
        ++persisted;
        return st::save_config(paths, cfg);
    });

    auto turbo = r::apply_config_preset(config_dir(), "builtin-turbo", host);
    ASSERT_TRUE(turbo.has_value()) << turbo.error().message;
    auto saved = st::load_config(paths.config_file);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_FALSE(saved->config.failover_enabled);
    EXPECT_EQ(saved->config.upstream_retry_budget_ms, 480000u);
    EXPECT_EQ(saved->config.upstream_retry_single_ms, 60000u);
    EXPECT_FALSE(saved->config.experimental_free_idle_probe_enabled);
    EXPECT_FALSE(saved->config.experimental_free_auto_rotate);
    EXPECT_EQ(saved->config.active_provider_id, "p2");  // the preset names none

    // The current settings saved as a preset, then applied back after a change.
    config.upstream_retry_single_ms = 1234;
    auto mine = r::save_config_preset(config_dir(), "mine", host);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->settings, r::preset_settings_of(config));
    config.active_provider_id = "p1";
    config.failover_enabled = true;
    ASSERT_TRUE(r::apply_config_preset(config_dir(), mine->id, host).has_value());
    saved = st::load_config(paths.config_file);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->config.active_provider_id, "p2");
    EXPECT_FALSE(saved->config.failover_enabled);
    EXPECT_EQ(saved->config.upstream_retry_single_ms, 1234u);
    EXPECT_EQ(persisted, 2);

    // A preset naming a provider that has gone changes nothing and writes nothing.
    config.providers.pop_back();
    config.active_provider_id = "p1";
    config.failover_enabled = true;
    EXPECT_EQ(r::apply_config_preset(config_dir(), mine->id, host).error().message, "预设指定的模型渠道不存在：p2");
    EXPECT_EQ(persisted, 2);
    EXPECT_EQ(config.active_provider_id, "p1");
    EXPECT_TRUE(config.failover_enabled);
}

}  // namespace
