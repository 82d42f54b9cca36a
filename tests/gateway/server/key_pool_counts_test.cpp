// The requests and tokens counted on pool keys, kept per thread: every read, change, save and
// least-used choice sees the pools that counting each one at once under the lock would have left.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server/state.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "support/temp_home.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;

namespace {

// Leaves the usage of the new entry untouched, so the exact sums expected further down are counted
// up from zero.
routing::ApiKeyEntry key(std::string id, std::string text, bool enabled = true) {
    routing::ApiKeyEntry k;
    k.id = std::move(id);
    k.key = std::move(text);
    k.enabled = enabled;
    return k;
}

// Two pools of one provider (only the first is counted on), one of another, and a key whose text
// needs trimming.
routing::ApiKeyPoolsFile pools() {
    routing::ApiKeyPoolsFile f;
    routing::ApiKeyPool a;
    a.id = "pa";
    a.name = "A";
    a.provider_id = "prov-a";
    a.selection = routing::KeySelection::LeastUsed;
    a.keys = {key("k1", "sk-one"), key("k2", " sk-two "), key("k3", "sk-off", false)};
    // The copy keeps provider_id "prov-a" and gets its own id and keys. "sk-nine" is therefore
    // found only in the second pool of that provider, and a count for it has to be refused.
    routing::ApiKeyPool again = a;
    again.id = "pa2";
    again.name = "A again";
    again.keys = {key("k9", "sk-nine")};
    routing::ApiKeyPool b;
    b.id = "pb";
    b.name = "B";
    b.provider_id = "prov-b";
    b.keys = {key("k4", "sk-four")};
    f.pools = {a, again, b};
    return f;
}

// Tokens steps alone use the tokens field, and Read, Reset and Assign ignore provider and key as
// well. kind has no default, so each step has to name it.
struct Step {
    enum Kind { Request, Tokens, Read, Reset, Assign } kind;
    std::string provider;
    std::string key;
    std::uint64_t tokens = 0;
};
Step req(std::string provider, std::string key) { return {Step::Request, std::move(provider), std::move(key), 0}; }
Step tok(std::string provider, std::string key, std::uint64_t n) {
    return {Step::Tokens, std::move(provider), std::move(key), n};
}

// The reference side: counts straight into the pools and tells whether the key was found. Call it
// with Request or Tokens steps only, because any other kind would fall through to the token count.
bool count_on(routing::ApiKeyPoolsFile& ref, const Step& s) {
    if (s.kind == Step::Request) return routing::record_pool_key_request(ref.pools, s.provider, s.key);
    return routing::record_pool_key_tokens(ref.pools, s.provider, s.key, s.tokens);
}

bool count_on(gw::KeyPoolList& list, const Step& s) {
    if (s.kind == Step::Request) return list.count_request(s.provider, s.key);
    return list.count_tokens(s.provider, s.key, s.tokens);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so two missing files would compare equal; a caller has to check for emptiness as well.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(KeyPoolCounts, EveryReadSeesTheCountsAsIfCountedAtOnce) {
    // Used for the case where sums stop: most - 1 plus 5 would wrap round to 3 in 64 bits, while
    // the expected total stays at most.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing counted", {{Step::Read, {}, {}, 0}}},
        {"requests and tokens on several keys",
         {req("prov-a", "sk-one"), tok("prov-a", "sk-one", 7), req("prov-a", "sk-two"), req("prov-b", "sk-four"),
          tok("prov-b", "sk-four", 3)}},
        {"texts trimmed on both sides", {req("prov-a", "\tsk-two"), tok("prov-a", " sk-one ", 2)}},
        {"a disabled key is counted all the same", {req("prov-a", "sk-off")}},
        {"unknown keys and providers count nothing",
         {req("prov-a", "sk-four"), req("prov-c", "sk-one"), tok("prov-a", "", 4), req("prov-a", "sk-nine")}},
        {"a read between counts",
         {req("prov-a", "sk-one"), {Step::Read, {}, {}, 0}, req("prov-a", "sk-one"), tok("prov-a", "sk-one", 1)}},
        {"sums stop at the largest value", {tok("prov-a", "sk-one", most - 1), tok("prov-a", "sk-one", 5)}},
        {"a reset between counts applies the counts before it",
         {req("prov-a", "sk-one"), tok("prov-a", "sk-two", 9), {Step::Reset, {}, {}, 0}, req("prov-a", "sk-two")}},
        {"a new list drops the counts before it",
         {req("prov-a", "sk-one"), {Step::Assign, {}, {}, 0}, req("prov-b", "sk-four")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::KeyPoolList list;
        list.assign(pools());
        routing::ApiKeyPoolsFile ref = pools();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            switch (s.kind) {
                case Step::Request:
                case Step::Tokens:
                    // Compares the answers as well as the effect: the list has to say at once
                    // whether the key is counted, even if the count itself is added later.
                    EXPECT_EQ(count_on(list, s), count_on(ref, s));
                    break;
                case Step::Read:
                    EXPECT_EQ(list.read(), ref);
                    break;
                case Step::Reset:
                    // Counts made before the change must already be in f when this runs. If they
                    // were added afterwards, the request on sk-one and the 9 tokens on sk-two
                    // would outlive the reset and differ from the reference.
                    list.update([](routing::ApiKeyPoolsFile& f) { routing::reset_pool_key_usage(f.pools[0], std::nullopt); });
                    routing::reset_pool_key_usage(ref.pools[0], std::nullopt);
                    break;
                case Step::Assign:
                    // The reference starts afresh too, so a count still waiting from before must
                    // not land on the key of the same text in the new list.
                    list.assign(pools());
                    ref = pools();
                    break;
            }
        }
        EXPECT_EQ(list.read(), ref);
        // Reads a second time with no count in between, so counts already added must not be added
        // again. The lambda returns a copy, which stays valid after the call.
        EXPECT_EQ(list.with_read([](const routing::ApiKeyPoolsFile& f) { return f; }), ref);
    }
}

// Keys added or taken away by a change are counted (or not) from that change on.
TEST(KeyPoolCounts, ChangesToTheKeysTakeEffectForTheNextCount) {
    gw::KeyPoolList list;
    list.assign(pools());
    EXPECT_FALSE(list.pooled("prov-c"));
    EXPECT_FALSE(list.count_request("prov-c", "sk-new"));
    // Moving the third pool to prov-c leaves prov-b without a pool, so its sk-four is no longer
    // countable there although the key still exists.
    list.update([](routing::ApiKeyPoolsFile& f) {
        f.pools[2].provider_id = "prov-c";
        f.pools[2].keys.push_back(key("k5", "sk-new"));
        f.pools[0].keys.erase(f.pools[0].keys.begin());  // sk-one goes
    });
    EXPECT_TRUE(list.pooled("prov-c"));
    EXPECT_FALSE(list.pooled("prov-b"));
    EXPECT_TRUE(list.count_request("prov-c", "sk-new"));
    EXPECT_FALSE(list.count_request("prov-a", "sk-one"));
    EXPECT_FALSE(list.count_request("prov-b", "sk-four"));
    const auto file = list.read();
    EXPECT_EQ(file.pools[2].keys[1].usage.request_count, 1u);
    // With sk-one erased, index 0 now holds k2. Its zero shows that the refused count for sk-one
    // did not fall on the key that took its place.
    EXPECT_EQ(file.pools[0].keys[0].usage.request_count, 0u);
}

// A least-used choice sees every count made before it, on any thread.
TEST(KeyPoolCounts, LeastUsedChoiceSeesCountsOfOtherThreads) {
    gw::KeyPoolList list;
    list.assign(pools());
    routing::RotationCounters counters;
    // Returns the id by value, so nothing points into the pools once with_read is over. The
    // request counts of k1 and k2 go 0/0, 1/0, 1/2, 3/2, giving k1, k2, k1, k2. The disabled k3
    // stays at 0 throughout and must still be passed over.
    auto choose = [&] {
        return list.with_read([&](const routing::ApiKeyPoolsFile& f) {
            return routing::select_pool_key(f.pools[0], counters)->id;
        });
    };
    EXPECT_EQ(choose(), "k1");
    // The thread is joined before the next choice, so its count comes first for certain, and it
    // must survive the end of the thread that made it.
    std::thread([&] { list.count_request("prov-a", "sk-one"); }).join();
    EXPECT_EQ(choose(), "k2");
    std::thread([&] {
        list.count_request("prov-a", "sk-two");
        list.count_request("prov-a", "sk-two");
    }).join();
    EXPECT_EQ(choose(), "k1");
    list.count_request("prov-a", "sk-one");
    list.count_request("prov-a", "sk-one");
    EXPECT_EQ(choose(), "k2");
}

// Many threads at once: the sums are exact, and the saved file holds the bytes that counting
// under the lock would have saved.
class KeyPoolCountsSaved : public vorn::test::TempHomeTest {};

TEST_F(KeyPoolCountsSaved, ManyThreadsLoseNothingAndSaveTheSameBytes) {
    gw::KeyPoolList list;
    list.assign(pools());
    constexpr int threads = 6;
    constexpr int each = 400;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Odd threads count on sk-one and even ones on sk-two, so three threads compete
                // for each key, while all six meet on sk-four.
                EXPECT_TRUE(list.count_request("prov-a", t % 2 ? "sk-one" : "sk-two"));
                EXPECT_TRUE(list.count_tokens("prov-a", t % 2 ? "sk-one" : "sk-two", 3));
                EXPECT_TRUE(list.count_request("prov-b", "sk-four"));
                // Reads at i = 0, 97, 194, 291 and 388 gather counts while other threads are still
                // counting. The result is dropped because its value at that moment depends on
                // timing.
                if (i % 97 == 0) (void)list.read();
            }
        });
    for (auto& t : running) t.join();

    // Counted on one thread in a different order from the real run. That is enough, because the
    // totals do not depend on the order.
    routing::ApiKeyPoolsFile ref = pools();
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < each; ++i) {
            ASSERT_TRUE(routing::record_pool_key_request(ref.pools, "prov-a", t % 2 ? "sk-one" : "sk-two"));
            ASSERT_TRUE(routing::record_pool_key_tokens(ref.pools, "prov-a", t % 2 ? "sk-one" : "sk-two", 3));
            ASSERT_TRUE(routing::record_pool_key_request(ref.pools, "prov-b", "sk-four"));
        }
    const auto file = list.read();
    ASSERT_EQ(file, ref);
    // Fixed numbers beside the reference: 6 / 2 * 400 = 1200 requests on sk-one and 6 * 400 = 2400
    // on sk-four. The halving needs an even number of threads.
    EXPECT_EQ(file.pools[0].keys[0].usage.request_count, std::uint64_t{threads / 2 * each});
    EXPECT_EQ(file.pools[2].keys[0].usage.request_count, std::uint64_t{threads * each});

    // Separate directories, so that the second save cannot replace the first.
    const auto counted_dir = home() / "counted";
    const auto direct_dir = home() / "direct";
    ASSERT_TRUE(routing::save_api_key_pools(counted_dir, file));
    ASSERT_TRUE(routing::save_api_key_pools(direct_dir, ref));
    // Takes the file name from the directory instead of repeating it here, which relies on the
    // save leaving a single entry there.
    const auto name = std::filesystem::directory_iterator(counted_dir)->path().filename();
    EXPECT_EQ(read_file(counted_dir / name), read_file(direct_dir / name));
    // Without this, two empty reads would pass the comparison above.
    EXPECT_FALSE(read_file(counted_dir / name).empty());
}
