// The list rules as the routing records meet them: free-route order and matches, the weight
// filter, the model listing, exact deletes through the stores, and the small messages.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/lists/remove.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/key_pool.hpp"
#include "routing/records/overlay.hpp"
#include "routing/records/provider.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/stores/preset_store.hpp"
#include "routing/stores/request_rule_store.hpp"
#include "routing/stores/strategy_box_store.hpp"
#include "routing/strategy/member_order.hpp"
#include "store_test_support.hpp"

namespace routing = vorn::routing;
namespace probe = vorn::routing::probe;
namespace lists = vorn::core::lists;

TEST(FreeRouteOrder, RankTableAndLengthRule) {
    const std::vector<std::string> table{"kilo-auto/free",
                                         "baidu/ernie-5.5-flash-preview:free",
                                         "nvidia/nemotron-3-ultra-550b-a55b:free",
                                         "nvidia/nemotron-3-nano-omni-30b-a3b-reasoning:free",
                                         "nvidia/nemotron-3.5-bolt",
                                         "nvidia/nemotron-3-ultra-550b",
                                         "nvidia/muse-glimmer-30b",
                                         "default",
                                         "auto/free",
                                         "openai-fast",
                                         "openai"};
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(probe::free_model_rank(table[i]), i) << table[i];
    EXPECT_EQ(probe::free_model_rank("KILO-AUTO/FREE"), 0u);
    EXPECT_EQ(probe::free_model_rank("kilo-auto/free "), probe::unranked_free_model);
    // "auto/free" is a suffix of "kilo-auto/free": only the entry of the id's own length counts.
    EXPECT_EQ(probe::free_model_rank("AUTO/FREE"), 8u);

    std::vector<std::string> results{"kilo-auto/free ", "openai", "x", "KILO-AUTO/FREE", "default"};
    std::stable_sort(results.begin(), results.end(), probe::free_route_order);
    EXPECT_EQ(results, (std::vector<std::string>{"KILO-AUTO/FREE", "default", "openai", "kilo-auto/free ", "x"}));
}

TEST(FreeRouteOrder, MatchingFreeModels) {
    // Without a model: every row of the free-route table, in its order.
    auto all = probe::matching_free_models(std::nullopt);
    ASSERT_EQ(all.size(), vorn::routing::settings::free_routes().size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].route_id, i);

    auto openai = probe::matching_free_models("OPENAI");
    ASSERT_EQ(openai.size(), 1u);
    EXPECT_EQ(openai[0].model, "openai");
    EXPECT_EQ(openai[0].route_id, 10u);
    EXPECT_EQ(openai[0].base_url, all[10].base_url);
    EXPECT_TRUE(probe::matching_free_models("openai ").empty());
    EXPECT_TRUE(probe::matching_free_models("").empty());
}

TEST(ListSelections, WeightedMembersAndModelEntries) {
    std::vector<routing::StrategyMember> members{{"p1", "m", 1, 1}, {"p2", "m", 0, 1}, {"p3", "m", 7, 2}};
    auto weighted = routing::weighted_members(members);
    ASSERT_EQ(weighted.size(), 2u);
    EXPECT_EQ(weighted[0], members[0]);
    EXPECT_EQ(weighted[1], members[2]);

    auto provider = [](std::string name, bool enabled, std::optional<std::string> alias) {
        routing::ProviderConfig p;
        p.provider = std::move(name);
        p.enabled = enabled;
        p.model_alias = std::move(alias);
        return p;
    };
    std::vector<routing::ProviderConfig> providers{provider("off", false, "x"), provider("first", true, "same"),
                                                   provider("second", true, " same "), provider("third", true, "x")};
    std::set<std::string> listed;
    auto entries = routing::enabled_model_entries(providers, listed);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "same");
    EXPECT_EQ(entries[0].owned_by, "first");
    // The disabled provider's "x" was never listed, so the enabled one adds it.
    EXPECT_EQ(entries[1].id, "x");
    EXPECT_EQ(entries[1].owned_by, "third");
    EXPECT_EQ(listed, (std::set<std::string>{"same", "x"}));
}

TEST(ListMessages, KeyNameAndOverlay) {
    EXPECT_EQ(routing::key_name_taken_message("t"), "密钥名称已存在: t");

    struct Case {
        vorn::core::Status (*wrap)(vorn::core::Status);
        const char* message;
    };
    const Case cases[] = {{routing::overlay_move_error, "移动悬浮窗失败: x"},
                          {routing::overlay_click_through_error, "设置鼠标穿透失败: x"},
                          {routing::overlay_topmost_error, "设置置顶失败: x"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(c.wrap(vorn::core::ok()));
        auto failed = c.wrap(vorn::core::fail(vorn::core::Error("x", {"inner"})));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), vorn::core::Error(c.message)) << c.message;
    }
}

namespace {

class ExactDeletes : public routing::testing::ScratchFolder {};

template <class T>
std::vector<std::string> ids(const std::vector<T>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
}

}  // namespace

TEST_F(ExactDeletes, OnlyTheExactIdGoes) {
    using Ids = std::vector<std::string>;

    std::vector<routing::StrategyBox> boxes(3);
    boxes[0].id = "A";
    boxes[1].id = "a";
    boxes[2].id = "b";
    ASSERT_TRUE(routing::remove_strategy_box(boxes, "a"));
    EXPECT_EQ(ids(boxes), (Ids{"A", "b"}));
    EXPECT_FALSE(routing::remove_strategy_box(boxes, "B"));

    std::vector<routing::RequestRule> rules(3);
    rules[0].id = "A";
    rules[1].id = "a";
    rules[2].id = "b";
    ASSERT_TRUE(routing::remove_request_rule(rules, "a"));
    EXPECT_EQ(ids(rules), (Ids{"A", "b"}));

    std::vector<routing::ConfigPreset> presets(3);
    presets[0].id = "A";
    presets[1].id = "a";
    presets[2].id = "b";
    ASSERT_TRUE(routing::save_config_presets(folder, presets));
    ASSERT_TRUE(routing::delete_config_preset(folder, "a"));
    auto stored = routing::load_config_presets(folder);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ids(*stored), (Ids{"A", "b"}));
    EXPECT_FALSE(routing::delete_config_preset(folder, "B"));

    // Client keys and key pools: the removal their delete commands use.
    std::vector<routing::ClientKey> keys(3);
    keys[0].id = "A";
    keys[1].id = "a";
    keys[2].id = "b";
    auto key_id = [](const routing::ClientKey& k) -> const std::string& { return k.id; };
    EXPECT_EQ(lists::remove_exact(keys, "a", key_id), 1u);
    EXPECT_EQ(ids(keys), (Ids{"A", "b"}));
    EXPECT_EQ(lists::remove_exact(keys, "c", key_id), 0u);
    EXPECT_EQ(ids(keys), (Ids{"A", "b"}));

    std::vector<routing::ApiKeyPool> pools(3);
    pools[0].id = "A";
    pools[1].id = "a";
    pools[2].id = "b";
    EXPECT_EQ(lists::remove_exact(pools, "a", [](const routing::ApiKeyPool& p) -> const std::string& { return p.id; }),
              1u);
    EXPECT_EQ(ids(pools), (Ids{"A", "b"}));
}
