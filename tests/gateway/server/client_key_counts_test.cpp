// The counts of requests and tokens that the client key list keeps per thread: whatever the
// threads, the batches and the changes in between, every read sees the list that counting each
// one at once, in the order of their times, would have left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "routing/stores/client_key_store.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;

namespace {

using UtcTime = vorn::core::record::UtcTime;

UtcTime at(int ms) { return UtcTime(std::chrono::milliseconds(1'767'225'600'000LL + ms)); }

routing::ClientKeysFile two_keys() {
    routing::ClientKeysFile f;
    routing::ClientKey a;
    a.id = "a";
    a.name = "A";
    a.key = "ck-alpha";
    routing::ClientKey b;
    b.id = "b";
    b.name = "B";
    b.key = " ck-beta ";
    b.enabled = false;  // counted all the same
    f.keys = {a, b};
    return f;
}

// One step of a script: a count (on the list and on the reference), a read, or a change.
struct Step {
    enum Kind { Request, Tokens, Read, Rename, Assign } kind;
    std::string key;
    std::string label;
    std::string ip;
    int ms = 0;
    std::uint64_t tokens = 0;
};

Step req(std::string key, std::string label, int ms, std::string ip = "127.0.0.1") {
    return {Step::Request, std::move(key), std::move(label), std::move(ip), ms, 0};
}
Step tok(std::string key, std::string label, int ms, std::uint64_t n, std::string ip = "127.0.0.1") {
    return {Step::Tokens, std::move(key), std::move(label), std::move(ip), ms, n};
}
Step read() { return {Step::Read, {}, {}, {}, 0, 0}; }

bool count_on(routing::ClientKeysFile& ref, const Step& s) {
    if (s.kind == Step::Request) return routing::record_client_key_request(ref.keys, s.key, s.label, s.ip, at(s.ms));
    return routing::record_client_key_tokens(ref.keys, s.key, s.label, s.ip, s.tokens, at(s.ms));
}

bool count_on(gw::ClientKeyList& list, const Step& s) {
    if (s.kind == Step::Request) return list.count_request(s.key, s.label, s.ip, at(s.ms));
    return list.count_tokens(s.key, s.label, s.ip, s.tokens, at(s.ms));
}

// Runs a script on one thread: each count answers as the direct count does, and each read (and
// the end) shows the reference.
void run_script(const std::string& name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    gw::ClientKeyList list;
    list.assign(two_keys());
    routing::ClientKeysFile ref = two_keys();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        switch (s.kind) {
            case Step::Request:
            case Step::Tokens:
                EXPECT_EQ(count_on(list, s), count_on(ref, s));
                break;
            case Step::Read:
                EXPECT_EQ(list.read(), ref);
                break;
            case Step::Rename:
                list.update([&](routing::ClientKeysFile& f) { f.keys.at(0).key = s.key; });
                ref.keys.at(0).key = s.key;
                break;
            case Step::Assign:
                list.assign(two_keys());
                ref = two_keys();
                break;
        }
    }
    EXPECT_EQ(list.read(), ref);
    EXPECT_EQ(list.with_read([](const routing::ClientKeysFile& f) { return f; }), ref);
}

TEST(ClientKeyCounts, EveryReadSeesTheCountsAsIfCountedAtOnce) {
    std::vector<Step> many_clients;
    for (int i = 0; i < 40; ++i) many_clients.push_back(req("ck-alpha", "c" + std::to_string(i), i));
    many_clients.push_back(req("ck-alpha", "c0", 100));  // cut before, comes back new
    std::vector<Step> past_a_batch;
    for (int i = 0; i < 200; ++i) past_a_batch.push_back(i % 3 ? tok("ck-alpha", "l", i, i) : req("ck-beta", "l", i));
    std::vector<Step> cut_then_read = many_clients;
    cut_then_read.insert(cut_then_read.begin() + 35, read());

    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing counted", {read()}},
        {"requests and tokens on both keys",
         {req("ck-alpha", "curl", 1), tok("ck-alpha", "curl", 2, 7), req(" ck-beta\t", "sdk", 3, "10.0.0.2"),
          tok("ck-beta", "sdk", 4, 5, "10.0.0.2")}},
        {"a read between counts", {req("ck-alpha", "a", 1), read(), req("ck-alpha", "b", 2), read(), tok("ck-alpha", "a", 3, 1)}},
        {"unknown and empty key texts count nothing",
         {req("ck-gamma", "a", 1), tok("", "a", 2, 3), req("ck-alph", "a", 3), read(), req("ck-alpha", "a", 4)}},
        {"times going back keep their order", {req("ck-alpha", "a", 50), req("ck-alpha", "b", 10), tok("ck-alpha", "a", 5, 2)}},
        {"same time, several clients", {req("ck-alpha", "a", 7), req("ck-alpha", "b", 7), req("ck-alpha", "a", 7)}},
        {"a rename between counts",
         {req("ck-alpha", "a", 1), {Step::Rename, "ck-renamed", {}, {}, 0, 0}, req("ck-alpha", "a", 2),
          req("ck-renamed", "a", 3), read()}},
        {"a reassign drops the counts before it",
         {req("ck-alpha", "a", 1), tok("ck-alpha", "a", 2, 9), {Step::Assign, {}, {}, {}, 0, 0}, req("ck-alpha", "b", 3)}},
        {"more clients than a key keeps", many_clients},
        {"more clients than a key keeps, read on the way", cut_then_read},
        {"more counts than one batch", past_a_batch},
    };
    for (const auto& c : cases) run_script(c.name, c.steps);
}

// Counts from several threads are taken in the order of their times, each thread's own in the
// order it made them.
TEST(ClientKeyCounts, CountsOfSeveralThreadsComeInByTheirTimes) {
    const struct {
        const char* name;
        std::vector<std::vector<Step>> threads;
        std::vector<Step> serial;  // the same counts as they would have come in one by one
    } cases[] = {
        {"interleaved times",
         {{req("ck-alpha", "a", 1), req("ck-alpha", "a", 3), tok("ck-alpha", "a", 5, 4)},
          {req("ck-alpha", "b", 2), tok("ck-alpha", "b", 4, 1), req("ck-beta", "b", 6)}},
         {req("ck-alpha", "a", 1), req("ck-alpha", "b", 2), req("ck-alpha", "a", 3), tok("ck-alpha", "b", 4, 1),
          tok("ck-alpha", "a", 5, 4), req("ck-beta", "b", 6)}},
        {"a thread whose clock went back",
         {{req("ck-alpha", "a", 9), req("ck-alpha", "a", 2)}, {req("ck-alpha", "b", 5)}},
         {req("ck-alpha", "b", 5), req("ck-alpha", "a", 9), req("ck-alpha", "a", 2)}},
        {"three threads, one of them idle",
         {{tok("ck-alpha", "x", 10, 1)}, {}, {tok("ck-alpha", "y", 1, 2), tok("ck-alpha", "y", 20, 3)}},
         {tok("ck-alpha", "y", 1, 2), tok("ck-alpha", "x", 10, 1), tok("ck-alpha", "y", 20, 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::ClientKeyList list;
        list.assign(two_keys());
        for (const auto& steps : c.threads) {
            std::thread t([&] {
                for (const Step& s : steps) EXPECT_TRUE(count_on(list, s));
            });
            t.join();
        }
        routing::ClientKeysFile ref = two_keys();
        for (const Step& s : c.serial) EXPECT_TRUE(count_on(ref, s));
        EXPECT_EQ(list.read(), ref);
    }
}

// Many threads at once: nothing is lost or counted twice.
TEST(ClientKeyCounts, ManyThreadsAtOnceLoseNothing) {
    gw::ClientKeyList list;
    list.assign(two_keys());
    constexpr int threads = 6;
    constexpr int each = 500;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                list.count_request("ck-alpha", "t" + std::to_string(t), "ip", at(i));
                list.count_tokens("ck-alpha", "t" + std::to_string(t), "ip", 2, at(i));
                if (i % 97 == 0) (void)list.read();
            }
        });
    for (auto& t : running) t.join();
    const auto file = list.read();
    EXPECT_EQ(file.keys[0].usage.request_count, std::uint64_t{threads * each});
    EXPECT_EQ(file.keys[0].usage.total_tokens, std::uint64_t{2 * threads * each});
    ASSERT_EQ(file.keys[0].usage.clients.size(), std::size_t{threads});
    for (const auto& c : file.keys[0].usage.clients) {
        EXPECT_EQ(c.request_count, std::uint64_t{each});
        EXPECT_EQ(c.total_tokens, std::uint64_t{2 * each});
    }
}

}  // namespace

// The enabled keys and their masks follow every change of the list: the next request matches
// against (and logs the mask of) the keys as they are now, and disabled or blank keys are left out.
TEST(ClientKeyCounts, EnabledKeysAndMasksFollowEachChange) {
    struct Change {
        std::string name;
        std::vector<std::pair<std::string, bool>> keys;  // text, enabled
        std::vector<std::string> enabled;
    };
    const std::vector<Change> changes = {
        {"two keys", {{"ck-alpha-0001", true}, {" ck-beta-00002 ", true}}, {"ck-alpha-0001", "ck-beta-00002"}},
        {"one disabled", {{"ck-alpha-0001", false}, {" ck-beta-00002 ", true}}, {"ck-beta-00002"}},
        {"a key's text changed", {{"ck-gamma-0003", true}, {" ck-beta-00002 ", true}}, {"ck-gamma-0003", "ck-beta-00002"}},
        {"blank and short keys", {{"  ", true}, {"short", true}}, {"short"}},
        {"none", {}, {}},
    };
    gw::ClientKeyList list;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        routing::ClientKeysFile f;
        for (const auto& [text, enabled] : c.keys) {
            routing::ClientKey k;
            k.id = text;
            k.key = text;
            k.enabled = enabled;
            f.keys.push_back(k);
        }
        list.assign(f);
        const auto keys = list.enabled_keys();
        EXPECT_EQ(keys->texts, c.enabled);
        ASSERT_EQ(keys->masks.size(), c.enabled.size());
        for (std::size_t i = 0; i < c.enabled.size(); ++i)
            EXPECT_EQ(keys->masks[i], vorn::core::text::mask_api_key(c.enabled[i]));
        EXPECT_EQ(list.enabled().get(), &keys->texts);
    }
}
