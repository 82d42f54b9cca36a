// The free-route probe cache: freshness by category, fingerprints, pruning, recording, and
// the file (loads that fall back to an empty cache, saves through a temporary file).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/time/clock.hpp"
#include "probe_test_env.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
using vorn::core::time::ManualClock;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t t0 = 1'700'000'000'000;

FreeProbeCacheEntry entry(FreeProbeCategory category, std::uint64_t at_ms, std::string fingerprint = "b|m") {
    FreeProbeCacheEntry e;
    e.available = category == FreeProbeCategory::Ok || category == FreeProbeCategory::ChatOnly;
    e.chat_only = category == FreeProbeCategory::ChatOnly;
    e.category = category;
    e.fingerprint = std::move(fingerprint);
    e.at_ms = at_ms;
    return e;
}

FreeRouteRow row(std::string model, bool ok, bool chat_only = false, std::optional<FreeProbeCategory> category = {}) {
    FreeRouteRow r;
    r.model = std::move(model);
    r.ok = ok;
    r.chat_only = chat_only;
    r.category = category;
    r.latency_ms = 120;
    if (ok) r.tokens_per_sec = 9.5;
    return r;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(ProbeCacheFreshness, AgeAgainstTheCategoryLifetime) {
    struct Case {
        FreeProbeCategory category;
        std::int64_t age_ms;
        bool fresh;
    } cases[] = {
        {FreeProbeCategory::Transient, 599'999, true},   {FreeProbeCategory::Transient, 600'000, false},
        {FreeProbeCategory::Transient, 9 * 60'000, true}, {FreeProbeCategory::Transient, 11 * 60'000, false},
        {FreeProbeCategory::Reject, 59 * 60'000, true},   {FreeProbeCategory::Reject, 3'600'000, false},
        {FreeProbeCategory::Ok, 21'599'999, true},        {FreeProbeCategory::Ok, 21'600'000, false},
        {FreeProbeCategory::ChatOnly, 21'599'999, true},  {FreeProbeCategory::ChatOnly, 21'600'000, false},
        {FreeProbeCategory::Transient, -5'000'000, true},  // stored "in the future": age 0
        {FreeProbeCategory::Reject, 0, true},
    };
    for (const auto& c : cases) {
        ManualClock clock(vorn::core::time::from_ms(t0 + c.age_ms));
        FreeProbeCache cache{{"m", entry(c.category, t0)}};
        EXPECT_EQ(probe_cache_lookup(cache, "m", "b|m", clock).has_value(), c.fresh)
            << vorn::core::record::enum_text(c.category) << " " << c.age_ms;
    }
}

TEST(ProbeCacheFreshness, KeyAndFingerprintMustMatch) {
    ManualClock clock(vorn::core::time::from_ms(t0));
    FreeProbeCache cache{{"openai", entry(FreeProbeCategory::Ok, t0, "https://e5/openai|openai")}};
    EXPECT_TRUE(probe_cache_lookup(cache, " openai ", "https://e5/openai|openai", clock)) << "the model is trimmed";
    EXPECT_FALSE(probe_cache_lookup(cache, "OpenAI", "https://e5/openai|openai", clock)) << "keys compare exactly";
    EXPECT_FALSE(probe_cache_lookup(cache, "openai", "https://e5/openai/|openai", clock));
    EXPECT_FALSE(probe_cache_lookup(cache, "openai", "https://other/openai|openai", clock));
    EXPECT_FALSE(probe_cache_lookup(cache, "default", "https://e5/openai|openai", clock));

    // Both fingerprints strip trailing slashes, so a verdict stored for "…/" matches "…".
    EXPECT_EQ(route_fingerprint("https://e1/api/gateway//", " kilo-auto/free "), "https://e1/api/gateway|kilo-auto/free");
    EXPECT_TRUE(cached_route_result(cache, "https://e5/openai/", "openai", clock));
    auto r = cached_route_result(cache, "https://e5/openai", "openai", clock);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->from_cache);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->category, FreeProbeCategory::Ok);
}

TEST(ProbeCacheRecords, InsertSetsCategoryAndTime) {
    struct Case {
        FreeRouteRow row;
        FreeProbeCategory stored;
    } cases[] = {
        {row("m", true), FreeProbeCategory::Ok},
        {row("m", true, true), FreeProbeCategory::ChatOnly},
        {row("m", false), FreeProbeCategory::Reject},
        {row("m", false, false, FreeProbeCategory::Transient), FreeProbeCategory::Transient},
        {row("m", true, true, FreeProbeCategory::Ok), FreeProbeCategory::Ok},
    };
    ManualClock clock(vorn::core::time::from_ms(t0));
    for (const auto& c : cases) {
        FreeProbeCache cache{{"m", entry(FreeProbeCategory::Reject, 1)}};
        probe_cache_insert(cache, "  m ", "b|m", c.row, clock);
        ASSERT_EQ(cache.size(), 1u);
        const auto& e = cache.at("m");
        EXPECT_EQ(e.category, c.stored);
        EXPECT_EQ(e.at_ms, static_cast<std::uint64_t>(t0));
        EXPECT_EQ(e.available, c.row.ok);
        EXPECT_EQ(e.chat_only, c.row.chat_only);
        EXPECT_EQ(e.latency_ms, c.row.latency_ms);
        EXPECT_EQ(e.tokens_per_sec, c.row.tokens_per_sec);
        EXPECT_EQ(e.fingerprint, "b|m");
    }
    FreeRouteRow odd = row("m", true);
    odd.tokens_per_sec = std::numeric_limits<double>::infinity();
    FreeProbeCache cache;
    probe_cache_insert(cache, "m", "b|m", odd, clock);
    EXPECT_FALSE(cache.at("m").tokens_per_sec) << "a speed that is not finite is not kept";
}

TEST(ProbeCacheRecords, RetainDropsModelsOutsideTheList) {
    FreeProbeCache cache{{"kilo-auto/free", entry(FreeProbeCategory::Ok, 1)},
                         {"gone/model", entry(FreeProbeCategory::Ok, 1)},
                         {"Openai", entry(FreeProbeCategory::Ok, 1)}};
    std::vector<std::string> ids = settings::free_model_ids();
    ids.front() = " kilo-auto/free ";
    EXPECT_EQ(probe_cache_retain(cache, ids), 2u);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains("kilo-auto/free"));
}

class ProbeCacheFile : public vorn::test::ProbeTest {
protected:
    std::filesystem::path file() const { return probe_cache_path(config_dir()); }
};

TEST_F(ProbeCacheFile, SaveWritesThePrettyDocumentAndLoadsItBack) {
    FreeProbeCache cache;
    ManualClock clock(vorn::core::time::from_ms(t0));
    auto route0 = free_route_targets()[0];
    FreeRouteRow r = row("kilo-auto/free", true);
    r.tokens_per_sec.reset();
    probe_cache_insert(cache, route0.model, route_fingerprint(route0.base_url, route0.model), r, clock);
    probe_cache_insert(cache, "openai", "x|openai", row("openai", false, false, FreeProbeCategory::Transient), clock);

    save_probe_cache(file(), cache);  // the folder does not exist yet
    auto text = vorn::core::fs::read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({
  "version": 1,
  "entries": {
    "kilo-auto/free": {
      "available": true,
      "chatOnly": false,
      "category": "ok",
      "latencyMs": 120,
      "tokensPerSec": null,
      "fingerprint": "http://127.0.0.1:9001/api/gateway|kilo-auto/free",
      "atMs": 1700000000000
    },
    "openai": {
      "available": false,
      "chatOnly": false,
      "category": "transient",
      "latencyMs": 120,
      "tokensPerSec": null,
      "fingerprint": "x|openai",
      "atMs": 1700000000000
    }
  }
})");
    EXPECT_EQ(load_probe_cache(file()), cache);
    // Only the cache file is left in the folder.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(config_dir())) {
        ++files;
        EXPECT_EQ(e.path().filename(), probe_cache_file_name);
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ProbeCacheFile, FilesThatDoNotServeLoadEmpty) {
    const std::string good_entry =
        R"({"available":true,"chatOnly":false,"category":"ok","latencyMs":null,"tokensPerSec":1.5,"fingerprint":"f","atMs":5})";
    struct Case {
        const char* what;
        std::string text;
        bool empty;
    } cases[] = {
        {"valid", R"({"version":1,"entries":{"m":)" + good_entry + "}}", false},
        {"keys in another order, optional keys left out",
         R"({"entries":{"m":{"atMs":5,"fingerprint":"f","category":"reject","chatOnly":false,"available":false}},"version":1})",
         false},
        {"unknown keys skipped", R"({"version":1,"x":[1,{}],"entries":{"m":)" + good_entry + "}}", false},
        {"version 2", R"({"version":2,"entries":{"m":)" + good_entry + "}}", true},
        {"syntax error", R"({"version":1,"entries":{)", true},
        {"trailing text", R"({"version":1,"entries":{"m":)" + good_entry + "}} x", true},
        {"missing entries", R"({"version":1})", true},
        {"unknown category", R"({"version":1,"entries":{"m":{"available":true,"chatOnly":false,"category":"fine","fingerprint":"f","atMs":5}}})",
         true},
        {"duplicate key in an entry", R"({"version":1,"entries":{"m":{"available":true,"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":5}}})",
         true},
        {"negative time", R"({"version":1,"entries":{"m":{"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":-5}}})",
         true},
        {"empty file", "", true},
    };
    for (const auto& c : cases) {
        write_file(file(), c.text);
        EXPECT_EQ(load_probe_cache(file()).empty(), c.empty) << c.what;
    }
    std::filesystem::remove(file());
    EXPECT_TRUE(load_probe_cache(file()).empty()) << "missing file";
    std::filesystem::create_directories(file());
    EXPECT_TRUE(load_probe_cache(file()).empty()) << "a folder in its place";
    save_probe_cache(file(), {{"m", entry(FreeProbeCategory::Ok, 1)}});  // fails quietly
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(ProbeCacheFile, RepeatedModelIsUnreadableAndVersionTwoIsOverwritten) {
    write_file(file(), R"({"version":1,"entries":{"m":{"available":true,"chatOnly":false,"category":"ok","fingerprint":"a","atMs":5},)"
                       R"("m":{"available":false,"chatOnly":false,"category":"reject","fingerprint":"b","atMs":6}}})");
    EXPECT_TRUE(load_probe_cache(file()).empty());
    FreeProbeCache cache{{"m", entry(FreeProbeCategory::Reject, 6)}};

    write_file(file(), R"({"version":2,"entries":{}})");
    EXPECT_TRUE(load_probe_cache(file()).empty());
    save_probe_cache(file(), cache);
    auto doc = vorn::core::json::parse(*vorn::core::fs::read_file(file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("version")->as_u64(), 1u);
    EXPECT_EQ(load_probe_cache(file()), cache);
}

TEST_F(ProbeCacheFile, ListingServesFreshVerdictsInCatalogueOrder) {
    ManualClock clock(vorn::core::time::from_ms(t0));
    auto targets = free_route_targets();
    FreeProbeCache cache;
    for (std::size_t i : {10u, 0u, 7u}) {
        probe_cache_insert(cache, targets[i].model, route_fingerprint(targets[i].base_url, targets[i].model),
                           row(targets[i].model, i != 7, false, i == 7 ? std::optional(FreeProbeCategory::Transient)
                                                                       : std::nullopt),
                           clock);
    }
    probe_cache_insert(cache, targets[4].model, "stale-fingerprint", row(targets[4].model, true), clock);
    save_probe_cache(file(), cache);

    auto rows = list_free_probe_cache(config_dir(), clock);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].model, "kilo-auto/free");
    EXPECT_EQ(rows[1].model, "default");
    EXPECT_EQ(rows[2].model, "openai");
    for (const auto& r : rows) EXPECT_TRUE(r.from_cache);

    clock.advance(10min);  // the transient verdict ages out
    rows = list_free_probe_cache(config_dir(), clock);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].model, "openai");
}

// The verdict's JSON form, one row per rule: each row fails when its rule is broken.
TEST_F(ProbeCacheFile, VerdictFormRules) {
    auto one = [](std::string verdict) { return R"({"version":1,"entries":{"m":)" + verdict + "}}"; };
    struct Case {
        const char* rule;
        std::string text;
        bool readable;
    } cases[] = {
        {"absent speed and latency read as unknown",
         one(R"({"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":5})"), true},
        {"category texts are case-sensitive",
         one(R"({"available":false,"chatOnly":false,"category":"Reject","fingerprint":"f","atMs":5})"), false},
        {"atMs is required", one(R"({"available":true,"chatOnly":false,"category":"ok","fingerprint":"f"})"), false},
        {"a repeated key fails",
         one(R"({"available":true,"chatOnly":false,"category":"ok","category":"ok","fingerprint":"f","atMs":5})"), false},
        {"a repeated model fails",
         R"({"version":1,"entries":{"m":{"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":5},"m":{"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":5}}})",
         false},
    };
    for (const auto& c : cases) {
        write_file(file(), c.text);
        EXPECT_EQ(!load_probe_cache(file()).empty(), c.readable) << c.rule;
    }

    // Unknown values are written back as null, a speed that is not finite too.
    write_file(file(), one(R"({"available":true,"chatOnly":false,"category":"ok","fingerprint":"f","atMs":5})"));
    FreeProbeCache cache = load_probe_cache(file());
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at("m").latency_ms, std::nullopt);
    EXPECT_EQ(cache.at("m").tokens_per_sec, std::nullopt);
    cache["n"] = entry(FreeProbeCategory::Ok, 6);
    cache["n"].tokens_per_sec = std::numeric_limits<double>::infinity();
    save_probe_cache(file(), cache);
    auto doc = vorn::core::json::parse(*vorn::core::fs::read_file(file()));
    ASSERT_TRUE(doc);
    for (const char* model : {"/entries/m", "/entries/n"}) {
        const auto* verdict = doc->pointer(model);
        ASSERT_NE(verdict, nullptr) << model;
        ASSERT_NE(verdict->find("latencyMs"), nullptr) << model;
        EXPECT_TRUE(verdict->find("latencyMs")->is_null()) << model;
        ASSERT_NE(verdict->find("tokensPerSec"), nullptr) << model;
        EXPECT_TRUE(verdict->find("tokensPerSec")->is_null()) << model;
    }
}

}  // namespace
