// The model registry store: the list operations and the file's version.

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "routing/stores/model_registry_store.hpp"
#include "support/temp_home.hpp"

namespace r = vorn::routing;

namespace {

std::vector<std::string> ids(const std::vector<r::ModelEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(RegistryStore, ListOperations) {
    std::vector<r::ModelEntry> entries;
    r::set_registry_model_enabled(entries, "p", "b", false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "p::b");
    EXPECT_FALSE(entries[0].enabled);

    auto merged = r::merge_listed_models(entries, "p", {"a", "b", "a"});
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"p::b", "p::a"}));
    EXPECT_FALSE(merged[0].enabled);  // switched off stays off
    merged = r::merge_listed_models(merged, "P", {"a", " a"});
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"p::b", "p::a", "P::a", "P:: a"}));

    EXPECT_EQ(ids(r::registry_entries_for(merged, "p", {"b", "a", "b", "zz"})),
              (std::vector<std::string>{"p::b", "p::a"}));
    EXPECT_TRUE(r::registry_entries_for({}, "p", {"a"}).empty());

    r::ModelProbe probe;
    probe.ok = true;
    probe.tokens_per_sec = std::numeric_limits<double>::quiet_NaN();
    r::record_model_probe(merged, "p", "a", probe);
    ASSERT_TRUE(merged[1].last_probe.has_value());
    EXPECT_EQ(merged[1].last_probe->tokens_per_sec, 0.0);
    probe.tokens_per_sec = 12.5;
    r::record_model_probe(merged, "q", "new", probe);
    EXPECT_EQ(merged.back().id, "q::new");
    EXPECT_TRUE(merged.back().enabled);
    EXPECT_EQ(merged.back().last_probe->tokens_per_sec, 12.5);
    EXPECT_EQ(r::find_registry_entry(merged, "q", "new"), &merged.back());
}

class RegistryStoreFile : public vorn::test::TempHomeTest {};

TEST_F(RegistryStoreFile, VersionIsKept) {
    auto empty = r::load_model_registry(config_dir());
    EXPECT_EQ(empty.version, 1u);
    EXPECT_TRUE(empty.entries.empty());
    ASSERT_TRUE(r::save_model_registry(config_dir(), empty));
    auto read_file = [&] {
        std::ifstream in(config_dir() / "model-registry.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"entries\": []\n}");

    std::ofstream(config_dir() / "model-registry.json")
        << R"({"version":7,"entries":[{"id":"x","providerId":"p","modelName":"m"}]})";
    auto seven = r::load_model_registry(config_dir());
    EXPECT_EQ(seven.version, 7u);
    r::set_registry_model_enabled(seven.entries, "p", "m", false);
    ASSERT_TRUE(r::save_model_registry(config_dir(), seven));
    EXPECT_EQ(read_file().rfind("{\n  \"version\": 7,", 0), 0u);
    auto back = r::load_model_registry(config_dir());
    EXPECT_EQ(back.version, 7u);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_FALSE(back.entries[0].enabled);

    // One bad entry: an empty registry until the next save.
    std::ofstream(config_dir() / "model-registry.json") << R"({"entries":[{"id":"x"}]})";
    EXPECT_TRUE(r::load_model_registry(config_dir()).entries.empty());
}

}  // namespace
