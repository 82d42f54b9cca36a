// The strategy box store: validation order, the public model ID check, merging and the file.

#include <fstream>

#include <gtest/gtest.h>

#include "routing/stores/strategy_box_store.hpp"
#include "support/temp_home.hpp"

namespace r = vorn::routing;

namespace {

// Checks strategy boxes first as plain in-memory values, then through the file in a temporary
// home. Small builders make providers and boxes, and message() flattens a status to text, so a
// success and any exact error can sit in one table. Validation looks at a box and the providers;
// the check for a free public model ID looks at the other boxes; upsert and remove change the list
// without validating. The file tests go through save_strategy_box, which applies both checks
// before anything is written.
r::ProviderConfig provider(std::string id, std::string name, std::optional<std::string> alias = std::nullopt) {
    r::ProviderConfig p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.model_alias = std::move(alias);
    return p;
}

// The id is left empty, which marks the box as new: upsert then gives it an id of its own.
r::StrategyBox box(std::string name, std::string model_id, std::vector<r::StrategyMember> members,
                   r::StrategyMode mode = r::StrategyMode::Priority) {
    r::StrategyBox b;
    b.name = std::move(name);
    b.public_model_id = std::move(model_id);
    b.members = std::move(members);
    b.mode = mode;
    return b;
}

std::string message(const vorn::core::Status& s) { return s ? std::string("ok") : s.error().message; }

TEST(BoxStore, ValidationMessagesInOrder) {
    const std::vector<r::ProviderConfig> providers{provider("p1", "主力", "fast"), provider("p2", "备用")};
    auto m = [](std::string p, std::string model, std::uint32_t w = 1) { return r::StrategyMember{p, model, w, 1}; };
    // The threshold is unset here. The copies set it to 0, which is refused just like unset, and
    // to 1, the smallest value that passes.
    auto speed = box("b", "x", {m("p1", "m")}, r::StrategyMode::SpeedThreshold);
    auto speed_zero = speed;
    speed_zero.speed_threshold_ms = 0;
    auto speed_ok = speed;
    speed_ok.speed_threshold_ms = 1;
    struct Case {
        r::StrategyBox b;
        std::vector<r::ProviderConfig> providers;
        const char* want;
    };
    // Several rows break more than one rule to pin which is reported first: name, then public
    // model ID, then members. "Orvel" passes the reserved-name check because case counts, and so
    // fails on its empty member list. "p1 " is not trimmed, so it names no provider. Weights 0 and
    // 3 pass since the total is what matters. With p1, p2, p1, p2 the third member is the first
    // repeat, so p1 is named. Model names m, M and an empty one count as different.
    const Case cases[] = {
        {box("  ", " ", {}), providers, "策略盒子名称不能为空"},
        {box("b", " \t", {}), providers, "对外模型 ID 不能为空"},
        {box("b", " orvel ", {}), providers, "对外模型 ID 不能使用保留名称 orvel"},
        {box("b", "Orvel", {}), providers, "策略盒子至少需要一个成员"},
        {box("b", "fast", {m("p1", "m")}), providers, "对外模型 ID 与服务商「主力」冲突（fast）"},
        {box("b", "x", {}), {}, "策略盒子至少需要一个成员"},
        {box("b", "x", {m("p1", "m"), m("p1 ", "m")}), providers, "成员引用了不存在的服务商: p1 "},
        {speed, providers, "speed_threshold 模式必须设置大于 0 的延迟阈值"},
        {speed_zero, providers, "speed_threshold 模式必须设置大于 0 的延迟阈值"},
        {speed_ok, providers, "ok"},
        {box("b", "x", {m("p1", "a", 0), m("p2", "b", 0)}, r::StrategyMode::Weighted), providers,
         "weighted 模式的总权重必须大于 0"},
        {box("b", "x", {m("p1", "a", 0), m("p2", "b", 3)}, r::StrategyMode::Weighted), providers, "ok"},
        {box("b", "x", {m("p1", "m"), m("p2", "m"), m("p1", "m"), m("p2", "m")}), providers,
         "同一策略盒子内成员重复: p1 / m"},
        {box("b", "x", {m("p1", "m"), m("p1", "M"), m("p1", "")}, r::StrategyMode::RoundRobin), providers, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(r::validate_strategy_box(c.b, c.providers)), c.want) << c.b.name;
}

TEST(BoxStore, PublicModelIdAndMerge) {
    std::vector<r::StrategyBox> boxes;
    // The box has no members and is still accepted, so callers must validate first. Upsert trims
    // the name and the public model ID, and returns the stored form with its new id.
    auto first = r::upsert_strategy_box(boxes, box(" 甲 ", " shared ", {}));
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_EQ(first.name, "甲");
    EXPECT_EQ(first.public_model_id, "shared");

    auto second = box("乙", "shared", {});
    EXPECT_EQ(message(r::check_public_model_id_free(boxes, second)), "对外模型 ID 已被策略盒子「甲」占用（shared）");
    // A box keeps the id it was stored with, so it does not clash with its own entry when saved
    // again.
    auto again = first;
    EXPECT_EQ(message(r::check_public_model_id_free(boxes, again)), "ok");

    again.name = "甲2";
    // A known id replaces the entry in place, which is why the renamed box stays at index 0.
    r::upsert_strategy_box(boxes, again);
    // An id that is set but not in the list is kept and the box is appended, not treated as an
    // error.
    second.id = "other";
    second.public_model_id = "solo";
    r::upsert_strategy_box(boxes, second);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].name, "甲2");
    EXPECT_EQ(boxes[1].id, "other");

    EXPECT_EQ(message(r::remove_strategy_box(boxes, "nope")), "未找到策略盒子: nope");
    EXPECT_EQ(message(r::remove_strategy_box(boxes, "other")), "ok");
    EXPECT_EQ(boxes.size(), 1u);
}

class BoxStoreFile : public vorn::test::TempHomeTest {};

TEST_F(BoxStoreFile, SaveFlowAndLoad) {
    EXPECT_TRUE(r::load_strategy_boxes(config_dir()).empty());
    const std::vector<r::ProviderConfig> providers{provider("p1", "主力")};
    auto b = box("b", "mine", {{"p1", "m", 1, 1}});
    auto saved = r::save_strategy_box(config_dir(), b, providers);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    auto loaded = r::load_strategy_boxes(config_dir());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], saved->box);
    EXPECT_EQ(saved->boxes, loaded);

    auto clash = r::save_strategy_box(config_dir(), box("c", "mine", {{"p1", "n", 1, 1}}), providers);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().message, "对外模型 ID 已被策略盒子「b」占用（mine）");
    // No provider p9 exists. Together with the clash above, this shows that a refused save leaves
    // the stored list at one box.
    auto bad = r::save_strategy_box(config_dir(), box("c", "other", {{"p9", "n", 1, 1}}), providers);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(r::load_strategy_boxes(config_dir()).size(), 1u);

    // A hand-edited box breaking the save checks loads unchanged; an invalid file gives none.
    std::ofstream(config_dir() / "strategy-boxes.json") << R"({"boxes":[{"name":"","publicModelId":"orvel"}]})";
    // This box has a blank name, a reserved ID and no members, so it would fail on save. Loading
    // applies the schema alone.
    auto hand = r::load_strategy_boxes(config_dir());
    ASSERT_EQ(hand.size(), 1u);
    EXPECT_EQ(hand[0].public_model_id, "orvel");
    // Here publicModelId is absent, not merely unacceptable. One such entry makes the whole file
    // count as invalid, so no box is returned.
    std::ofstream(config_dir() / "strategy-boxes.json") << R"({"boxes":[{"name":"x"}]})";
    EXPECT_TRUE(r::load_strategy_boxes(config_dir()).empty());

    // Saving over the unreadable file keeps it aside first.
    ASSERT_TRUE(r::save_strategy_box(config_dir(), b, providers).has_value());
    int aside = 0;
    // Searching backwards from position 0 can match just at the start, so the comparison is a
    // prefix test that adds 0 or 1.
    for (const auto& e : std::filesystem::directory_iterator(config_dir()))
        aside += e.path().filename().string().rfind("strategy-boxes.json.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1);
    // The new file starts from the empty list that the unreadable one gave, so it holds the one
    // box just saved.
    EXPECT_EQ(r::load_strategy_boxes(config_dir()).size(), 1u);
}

}  // namespace
