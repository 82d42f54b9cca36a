#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gathered.hpp"
#include "core/thread_memo.hpp"

namespace core = vorn::core;

namespace {

// A step of the test value: its time and which thread recorded it, in which place.
struct Step {
    long at = 0;
    int thread = 0;
    int seq = 0;
};

using Log = std::vector<Step>;

core::Gathered<Log, Step> make_log() {
    return core::Gathered<Log, Step>([](Log& log, Step& s) { log.push_back(s); });
}

std::string text_of(const Log& log) {
    std::string out;
    for (const Step& s : log) out += std::to_string(s.thread) + ":" + std::to_string(s.at) + " ";
    return out;
}

// Scripts of steps recorded by a few threads (taking turns, so the script decides the order of
// the records) with reads in between: each read sees every step recorded before it, in the
// order of their times, a thread's own steps of one time in the order it recorded them.
TEST(Gathered, ReadsSeeEveryStepRecordedBeforeThemInTimeOrder) {
    struct Action {
        int thread;  // -1: a read
        long at;
    };
    struct Case {
        const char* name;
        std::vector<Action> script;
    };
    const Case cases[] = {
        {"one thread", {{0, 1}, {0, 2}, {-1, 0}, {0, 3}, {-1, 0}}},
        {"interleaved times", {{0, 5}, {1, 1}, {2, 3}, {0, 6}, {1, 2}, {-1, 0}}},
        {"a clock that went back", {{0, 5}, {0, 2}, {1, 3}, {-1, 0}}},
        {"equal times", {{0, 4}, {1, 4}, {0, 4}, {-1, 0}, {1, 4}, {-1, 0}}},
        {"read with nothing pending", {{-1, 0}, {0, 1}, {-1, 0}, {-1, 0}}},
    };
    for (const Case& c : cases) {
        auto gathered = make_log();
        // Three recording threads and this one (the reads) take the script's steps in turn.
        std::atomic<std::size_t> turn{0};
        auto wait_turn = [&](std::size_t i) {
            while (turn.load() != i) std::this_thread::yield();
        };
        std::vector<std::thread> recorders;
        for (int t = 0; t < 3; ++t)
            recorders.emplace_back([&, t] {
                for (std::size_t i = 0; i < c.script.size(); ++i) {
                    if (c.script[i].thread != t) continue;
                    wait_turn(i);
                    gathered.record({c.script[i].at, t, static_cast<int>(i)});
                    turn.store(i + 1);
                }
            });
        // The reference: the steps recorded since the last read, merged by time, each thread's
        // in its order (ties go to the thread whose first step came first).
        Log expected;
        std::vector<Step> since;
        std::vector<int> first_seen;  // the threads in the order of their first step
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            const Action& a = c.script[i];
            if (a.thread >= 0) {
                since.push_back({a.at, a.thread, static_cast<int>(i)});
                if (std::find(first_seen.begin(), first_seen.end(), a.thread) == first_seen.end())
                    first_seen.push_back(a.thread);
                continue;
            }
            wait_turn(i);
            while (!since.empty()) {
                // The earliest head of each thread's steps; a tie goes to the thread seen first.
                std::size_t best = since.size();
                for (int t : first_seen) {
                    auto head = std::find_if(since.begin(), since.end(), [&](const Step& s) { return s.thread == t; });
                    if (head == since.end()) continue;
                    const auto k = static_cast<std::size_t>(head - since.begin());
                    if (best == since.size() || since[k].at < since[best].at) best = k;
                }
                expected.push_back(since[best]);
                since.erase(since.begin() + static_cast<std::ptrdiff_t>(best));
            }
            EXPECT_EQ(text_of(gathered.read()), text_of(expected)) << c.name << " at step " << i;
            turn.store(i + 1);
        }
        for (auto& r : recorders) r.join();
    }
}

// Shares are per thread, not per thread object: steps recorded by one long-lived thread stay in
// its order, and an update applies them first.
TEST(Gathered, UpdatesApplyWhatWasRecordedFirst) {
    auto gathered = make_log();
    gathered.record({1, 0, 0});
    gathered.record({2, 0, 1});
    EXPECT_TRUE(gathered.pending());
    const std::size_t size = gathered.update([](Log& log) {
        log.push_back({10, 9, 9});
        return log.size();
    });
    EXPECT_EQ(size, 3u);
    EXPECT_FALSE(gathered.pending());
    gathered.assign({});
    gathered.record({3, 0, 2});
    EXPECT_EQ(text_of(gathered.read()), "0:3 ");
}

// Many threads at once, more steps each than a share holds before it applies its own: nothing
// is lost or applied twice, and each thread's steps keep their order.
TEST(Gathered, ConcurrentThreadsLoseNothing) {
    auto gathered = make_log();
    constexpr int threads = 6;
    constexpr int per_thread = 1000;  // many times the steps a share gathers before it applies
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                gathered.record({static_cast<long>(i), t, i});
                if (i % 97 == 0) (void)gathered.read().size();
            }
        });
    for (auto& w : workers) w.join();
    const Log log = gathered.read();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(threads * per_thread));
    std::vector<int> next(threads, 0);
    for (const Step& s : log) EXPECT_EQ(s.seq, next[static_cast<std::size_t>(s.thread)]++);
}

// A step written over a kept one: its texts keep the room they had, and the value sees exactly
// what the fill set (nothing of the step it was written over).
TEST(Gathered, StepsWrittenOverKeptOnesKeepTheirRoom) {
    struct Named {
        long at = 0;
        std::string name;
        int count = 0;
    };
    using Names = std::vector<std::pair<std::string, int>>;
    core::Gathered<Names, Named> gathered([](Names& names, Named& n) { names.emplace_back(n.name, n.count); });
    const std::string long_name(100, 'n');
    gathered.record_with([&](Named& n) {
        n.at = 1;
        n.name.assign(long_name);
        n.count = 1;
    });
    EXPECT_EQ(gathered.read(), (Names{{long_name, 1}}));
    std::size_t kept_room = 0;
    gathered.record_with([&](Named& n) {
        kept_room = n.name.capacity();
        n.at = 2;
        n.name.assign("short");
        n.count = 2;
    });
    EXPECT_GE(kept_room, long_name.size());
    EXPECT_EQ(gathered.read(), (Names{{long_name, 1}, {"short", 2}}));
}

// Counts kept per worker and merged when read equal the counts taken under one lock, from many
// threads at once, and a read sees every count recorded before it.
TEST(Gathered, CountsFromManyThreadsEqualCountsUnderALock) {
    struct Count {
        long at = 0;
        int label = 0;
        bool failed = false;
    };
    struct Counts {
        std::vector<long> requests = std::vector<long>(5, 0);
        std::vector<long> failures = std::vector<long>(5, 0);
        bool operator==(const Counts&) const = default;
    };
    core::Gathered<Counts, Count> gathered([](Counts& c, Count& n) {
        ++c.requests[static_cast<std::size_t>(n.label)];
        if (n.failed) ++c.failures[static_cast<std::size_t>(n.label)];
    });
    Counts locked;
    std::mutex lock;
    constexpr int threads = 6;
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const int label = (i * 7 + t) % 5;
                const bool failed = (i + t) % 3 == 0;
                gathered.record_with([&](Count& c) {
                    c.at = i;
                    c.label = label;
                    c.failed = failed;
                });
                {
                    std::lock_guard guard(lock);
                    ++locked.requests[static_cast<std::size_t>(label)];
                    if (failed) ++locked.failures[static_cast<std::size_t>(label)];
                }
                // This thread's own counts so far are all seen.
                if (i % 101 == 0) {
                    const long seen = gathered.with_read([](const Counts& c) {
                        long sum = 0;
                        for (long r : c.requests) sum += r;
                        return sum;
                    });
                    EXPECT_GE(seen, i + 1);
                }
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(gathered.read(), locked);
}

// The latest record is the one of the latest time whichever thread made it; on a tie, the one of
// the thread whose first record came last; each thread's own newest record replaces its one
// before.
TEST(Latest, ReadGivesTheRecordOfTheLatestTime) {
    struct Record {
        std::string text;
    };
    struct Action {
        int thread;  // -1: a read, expecting `expect` ("" for none)
        long at;
        const char* expect;
    };
    struct Case {
        const char* name;
        std::vector<Action> script;
    };
    const Case cases[] = {
        {"nothing recorded", {{-1, 0, ""}}},
        {"one thread", {{0, 1, nullptr}, {0, 2, nullptr}, {-1, 0, "0:2"}, {0, 3, nullptr}, {-1, 0, "0:3"}}},
        {"the later time of another thread", {{0, 5, nullptr}, {1, 3, nullptr}, {-1, 0, "0:5"}, {1, 6, nullptr}, {-1, 0, "1:6"}}},
        {"a record of an earlier time after a read", {{0, 5, nullptr}, {-1, 0, "0:5"}, {1, 4, nullptr}, {-1, 0, "0:5"}}},
        {"equal times", {{0, 4, nullptr}, {1, 4, nullptr}, {-1, 0, "1:4"}, {0, 4, nullptr}, {-1, 0, "1:4"}}},
    };
    for (const Case& c : cases) {
        core::Latest<Record, long> latest;
        std::atomic<std::size_t> turn{0};
        auto wait_turn = [&](std::size_t i) {
            while (turn.load() != i) std::this_thread::yield();
        };
        std::vector<std::thread> recorders;
        for (int t = 0; t < 2; ++t)
            recorders.emplace_back([&, t] {
                for (std::size_t i = 0; i < c.script.size(); ++i) {
                    if (c.script[i].thread != t) continue;
                    wait_turn(i);
                    latest.record(c.script[i].at, [&](Record& r) {
                        r.text = std::to_string(t) + ":" + std::to_string(c.script[i].at);
                    });
                    turn.store(i + 1);
                }
            });
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            if (c.script[i].thread >= 0) continue;
            wait_turn(i);
            const auto read = latest.read();
            EXPECT_EQ(read ? read->text : std::string(), c.script[i].expect) << c.name << " at step " << i;
            turn.store(i + 1);
        }
        for (auto& r : recorders) r.join();
    }
}

}  // namespace

namespace {

// Counts taken one by one, with a time.
struct Tick {
    long at = 0;
};
using TickCount = core::Gathered<long, Tick>;

}  // namespace

// A thread that takes turns among many live values (more than it remembers) records into one
// share per value: the value is found again each time, so its shares stay one per thread however
// many records it takes, and every record is counted. A second thread adds its own share.
TEST(Gathered, ATurnAmongManyValuesKeepsOneSharePerThread) {
    constexpr std::size_t values = 5000;
    constexpr int rounds = 3;
    std::vector<std::unique_ptr<TickCount>> counts;
    counts.reserve(values);
    for (std::size_t i = 0; i < values; ++i)
        counts.push_back(std::make_unique<TickCount>([](long& n, Tick&) { ++n; }));
    for (int r = 0; r < rounds; ++r)
        for (auto& c : counts) c->record(Tick{r});
    std::size_t most_shares = 0;
    for (const auto& c : counts) most_shares = std::max(most_shares, c->share_count());
    EXPECT_EQ(most_shares, 1u);
    std::thread other([&] {
        for (int r = 0; r < rounds; ++r)
            for (auto& c : counts) c->record(Tick{r});
    });
    other.join();
    for (const auto& c : counts) {
        ASSERT_EQ(c->share_count(), 2u);
        ASSERT_EQ(c->read(), 2 * rounds);
    }
}

// The latest-record value takes one share per thread in the same way.
TEST(Latest, ATurnAmongManyValuesKeepsOneSharePerThread) {
    std::vector<std::unique_ptr<core::Latest<long, long>>> latest;
    for (int i = 0; i < 50; ++i) latest.push_back(std::make_unique<core::Latest<long, long>>());
    for (long r = 0; r < 4; ++r)
        for (auto& l : latest) l->record(r, [&](long& v) { v = r; });
    for (const auto& l : latest) {
        EXPECT_EQ(l->read(), 3);
        EXPECT_EQ(l->share_count(), 1u);
    }
}

// A thread's memo gives back the entry it made while it is among the last N, makes the oldest
// anew after that, and is the thread's own.
TEST(ThreadMemo, KeepsTheLastEntriesOfItsThread) {
    struct Square {
        int of = -1;
        int value = 0;
    };
    using Memo = core::ThreadMemo<Square, 3>;
    int made = 0;
    const auto square = [&](int n) {
        return Memo::find_or_make([&](const Square& s) { return s.of == n; },
                                  [&](Square& s) {
                                      ++made;
                                      s = Square{n, n * n};
                                  })
            .value;
    };
    struct Step {
        int n;
        int made_after;  // how many entries were made once the step is done
    };
    const Step steps[] = {{2, 1}, {3, 2}, {2, 2}, {4, 3}, {3, 3}, {5, 4}, {2, 5}, {4, 5}, {3, 6}};
    for (const Step& s : steps) {
        EXPECT_EQ(square(s.n), s.n * s.n) << s.n;
        EXPECT_EQ(made, s.made_after) << "after " << s.n;
    }
    std::thread other([&] {
        EXPECT_EQ(Memo::find([](const Square& s) { return s.of >= 0; }), nullptr);
    });
    other.join();
}
