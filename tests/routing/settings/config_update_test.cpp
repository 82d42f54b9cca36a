// Merging a process's change of the settings into the file as another process left it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "routing/settings/config_update.hpp"
#include "routing/settings/takeover_ids.hpp"

namespace settings = vorn::routing::settings;
using vorn::routing::AppConfig;
using vorn::routing::ProviderConfig;

namespace {

ProviderConfig provider(std::string id, std::string model) {
    ProviderConfig p;
    p.id = std::move(id);
    p.name = p.id;
    p.model_name = std::move(model);
    return p;
}

std::vector<std::string> ids_and_models(const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& p : c.providers) out.push_back(p.id + "=" + p.model_name);
    return out;
}

using Edit = std::function<void(AppConfig&)>;

TEST(ConfigUpdate, OnlyTheFieldsAProcessChangedAreApplied) {
    AppConfig base = AppConfig::defaults();
    base.providers = {provider("a", "m1"), provider("b", "m1")};
    settings::add_takeover_id(base, "claude-code");

    struct Case {
        const char* name;
        Edit mine, theirs;
        std::function<void(const AppConfig&)> check;
    };
    const Case cases[] = {
        {"mine changed one field, theirs another: both kept",
         [](AppConfig& c) { c.log_retention_days = 30; }, [](AppConfig& c) { c.webui_port = 9000; },
         [](const AppConfig& r) {
             EXPECT_EQ(r.log_retention_days, 30u);
             EXPECT_EQ(r.webui_port, 9000);
         }},
        {"an unchanged copy never puts a field back",
         [](AppConfig& c) { c.log_retention_days = 30; },
         [](AppConfig& c) {
             c.active_takeover_ids.clear();
             settings::sync_takeover_flags(c);
         },
         [](const AppConfig& r) {
             EXPECT_TRUE(r.active_takeover_ids.empty());
             EXPECT_FALSE(r.claude_takeover_enabled);
             EXPECT_EQ(r.log_retention_days, 30u);
         }},
        {"both changed one field: the saving process wins it",
         [](AppConfig& c) { c.port = 1111; }, [](AppConfig& c) { c.port = 2222; },
         [](const AppConfig& r) { EXPECT_EQ(r.port, 1111); }},
        {"the takeover list and its switches move together",
         [](AppConfig& c) { settings::add_takeover_id(c, "codex"); },
         [](AppConfig& c) { c.auto_takeover_enabled = true; },
         [](const AppConfig& r) {
             EXPECT_EQ(r.active_takeover_ids, (std::vector<std::string>{"claude-code", "codex"}));
             EXPECT_TRUE(r.codex_takeover_enabled);
             EXPECT_FALSE(r.auto_takeover_enabled);
         }},
        {"providers changed on both sides merge by id",
         [](AppConfig& c) {
             c.providers.erase(c.providers.begin());  // a removed
             c.providers.push_back(provider("mine", "m"));
         },
         [](AppConfig& c) {
             c.providers[1].model_name = "m2";  // b edited
             c.providers.push_back(provider("theirs", "t"));
         },
         [](const AppConfig& r) {
             EXPECT_EQ(ids_and_models(r), (std::vector<std::string>{"b=m2", "theirs=t", "mine=m"}));
         }},
        {"a provider removed by one side but edited by the other stays edited",
         [](AppConfig& c) { c.providers.pop_back(); }, [](AppConfig& c) { c.providers.back().model_name = "new"; },
         [](const AppConfig& r) { EXPECT_EQ(ids_and_models(r), (std::vector<std::string>{"a=m1", "b=new"})); }},
        {"only mine reordered the providers: its order",
         [](AppConfig& c) { std::swap(c.providers[0], c.providers[1]); }, [](AppConfig& c) { c.autostart = true; },
         [](const AppConfig& r) {
             EXPECT_EQ(ids_and_models(r), (std::vector<std::string>{"b=m1", "a=m1"}));
             EXPECT_TRUE(r.autostart);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig mine = base, theirs = base;
        c.mine(mine);
        c.theirs(theirs);
        c.check(settings::merge_config_change(base, mine, theirs));
        // Nothing changed in memory: the file as it is.
        EXPECT_EQ(settings::merge_config_change(base, base, theirs), theirs);
    }
}

}  // namespace
