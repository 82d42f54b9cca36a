// The free-route catalogue as the tests see it: positions, the preference order of model ids,
// lookups and the page's candidate list.

#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "probe_test_env.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/free_route_pages.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing::probe;
namespace record = vorn::core::record;

namespace {

class FreeProbeCatalogue : public vorn::test::ProbeTest {};

TEST(FreeModelRank, RanksByWholeIdIgnoringAsciiCase) {
    struct Case {
        const char* model;
        std::uint64_t rank;
    } cases[] = {
        {"kilo-auto/free", 0},
        {"KILO-AUTO/FREE", 0},
        {"nvidia/nemotron-3-ultra-550b-a55b:free", 2},
        {"NVIDIA/Nemotron-3.5-Bolt", 4},
        {"nvidia/nemotron-3-ultra-550b", 5},
        {"default", 7},
        {"openai-fast", 9},
        {"OpenAI", 10},
        {"openai ", unranked_free_model},
        {" openai", unranked_free_model},
        {"openai-fast-2", unranked_free_model},
        {"", unranked_free_model},
        {"ｏpenai", unranked_free_model},  // a full-width letter is not an ASCII capital
    };
    for (const auto& c : cases) EXPECT_EQ(free_model_rank(c.model), c.rank) << c.model;
}

TEST(FreeModelRank, StableSortPutsUnlistedIdsLast) {
    std::vector<std::string> models{"openai", "x-1", "kilo-auto/free", "x-2"};
    sort_by_free_model_rank(models);
    EXPECT_EQ(models, (std::vector<std::string>{"kilo-auto/free", "openai", "x-1", "x-2"}));

    struct Item {
        std::string model;
        int seq;
    };
    std::vector<Item> items{{"X", 0}, {"openai", 1}, {"kilo-auto/free", 2}, {"Y", 3}, {"OPENAI", 4}};
    sort_by_free_model_rank(items, [](const Item& i) -> std::string_view { return i.model; });
    std::vector<int> order;
    for (const auto& i : items) order.push_back(i.seq);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 4, 0, 3}));
}

TEST_F(FreeProbeCatalogue, TargetsLookupsAndFingerprints) {
    auto targets = free_route_targets();
    ASSERT_EQ(targets.size(), vorn::routing::settings::free_route_count);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].route_id, i);
        EXPECT_EQ(free_model_rank(targets[i].model), i);
    }
    EXPECT_EQ(targets[0], (FreeRouteTarget{"http://127.0.0.1:9001/api/gateway", 0, "kilo-auto/free"}));
    EXPECT_EQ(targets[7].base_url, "http://127.0.0.1:9003");
    EXPECT_EQ(targets[9].base_url, "http://127.0.0.1:9005/openai");

    auto found = find_free_route_target("OPENAI");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->route_id, 10u);
    EXPECT_EQ(found->model, "openai") << "the catalogue's form";
    EXPECT_FALSE(find_free_route_target("openai "));
    EXPECT_FALSE(find_free_route_target("gpt-4o"));

    EXPECT_EQ(route_fingerprint(targets[0].base_url, targets[0].model),
              "http://127.0.0.1:9001/api/gateway|kilo-auto/free");
}

TEST_F(FreeProbeCatalogue, CandidatesCarryTheHostOfEachRoute) {
    set_origins("https://gw-one.example:8443,https://gw-two.example,https://three.example,https://four.example,https://five.example");
    auto candidates = list_experimental_free_candidates();
    ASSERT_EQ(candidates.size(), vorn::routing::settings::free_route_count);
    EXPECT_EQ(record::write_json(candidates[0]), R"({"model":"kilo-auto/free","host":"gw-one.example:8443"})");
    EXPECT_EQ(candidates[3].host, candidates[0].host);
    EXPECT_EQ(candidates[4].host, "gw-two.example") << "the path is not part of the host";
    EXPECT_EQ(candidates[7].host, "three.example") << "a bare origin";
    EXPECT_EQ(candidates[10].model, "openai");
}

}  // namespace
