#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.hpp"
#include "core/runtime.hpp"

namespace core = vorn::core;
namespace asio = boost::asio;

namespace {

TEST(Runtime, HasAtLeastTwoIoThreadsAndStopsCleanly) {
    core::Runtime rt;
    EXPECT_GE(rt.io_threads(), 2u);
    EXPECT_FALSE(rt.running());
    rt.start();
    rt.start();  // a second start does nothing
    EXPECT_TRUE(rt.running());
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
    rt.stop();
    rt.join();
    EXPECT_FALSE(rt.running());
}

// The worker count: VORN_WORKERS when it is a whole number from 1 to 256 (at least two), else
// the CPUs the process may run on held to 2..4; an explicit count beats both.
TEST(Runtime, WorkerCountComesFromTheEnvironmentElseASmallDefault) {
    const char* saved = std::getenv(core::kWorkersVariable);
    const std::string old = saved ? saved : "";
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t fallback = std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 2, 4);
    struct Case {
        const char* value;  // null: unset
        std::size_t expected;
        const char* notice;  // what the user is told (null: nothing)
    };
    const std::string invalid = "无效（应为 2 到 256 的整数），已使用默认的 " + std::to_string(fallback) + " 个工作线程";
    const Case cases[] = {
        {nullptr, fallback, nullptr},    {"", fallback, nullptr},          {"3", 3, nullptr},
        {"1", 2, "至少使用 2 个工作线程"}, {"9", 9, nullptr},                {"256", 256, nullptr},
        {"0", fallback, invalid.c_str()}, {"257", fallback, invalid.c_str()}, {"-2", fallback, invalid.c_str()},
        {"4x", fallback, invalid.c_str()}, {" 4", fallback, invalid.c_str()}, {"four", fallback, invalid.c_str()},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv(core::kWorkersVariable, c.value, 1);
        else ::unsetenv(core::kWorkersVariable);
        core::Runtime rt(0, 1);
        EXPECT_EQ(rt.io_threads(), c.expected) << (c.value ? c.value : "(unset)");
        auto notice = core::workers_variable_notice();
        EXPECT_EQ(notice.has_value(), c.notice != nullptr) << (c.value ? c.value : "(unset)");
        if (notice && c.notice) {
            EXPECT_TRUE(notice->starts_with(std::string("VORN_WORKERS=") + c.value)) << *notice;
            EXPECT_NE(notice->find(c.notice), std::string::npos) << *notice;
        }
    }
    ::setenv(core::kWorkersVariable, "7", 1);
    EXPECT_EQ(core::Runtime(3, 1).io_threads(), 3u);
    if (saved) ::setenv(core::kWorkersVariable, old.c_str(), 1);
    else ::unsetenv(core::kWorkersVariable);
}

TEST(Runtime, BlockingWorkRunsOffTheIoThreadsAndResumesOnThem) {
    core::Runtime rt(2, 2);
    rt.start();
    struct Seen {
        bool fn_on_io = true;
        bool resumed_on_io = false;
        std::string value;
    };
    Seen seen = rt.block_on([&rt]() -> asio::awaitable<Seen> {
        Seen s;
        s.value = co_await rt.run_blocking([&] {
            s.fn_on_io = rt.on_io_thread();
            return std::string("done");
        });
        s.resumed_on_io = rt.on_io_thread();
        co_return s;
    }());
    EXPECT_FALSE(seen.fn_on_io);
    EXPECT_TRUE(seen.resumed_on_io);
    EXPECT_EQ(seen.value, "done");

    // An exception thrown on the pool reaches the awaiting coroutine.
    EXPECT_THROW(rt.block_on(rt.run_blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
    // A void function works too.
    std::atomic<int> calls{0};
    rt.block_on(rt.run_blocking([&] { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST(Runtime, BlockingJobsOwningHeapValuesRunManyTimesCleanly) {
    // Jobs that own heap values, awaited many times from several coroutines at once: the
    // sanitizer build catches a job (or its type-erased wrapper) destroyed twice or never.
    core::Runtime rt(2, 2);
    rt.start();
    std::atomic<std::size_t> total{0};
    auto one = [&rt, &total](std::size_t n) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < 50; ++i) {
            auto job = [text = std::string(64 + n, 'x')] { return text + "!"; };
            std::string got = co_await rt.run_blocking(std::move(job));
            auto count = [owned = std::vector<std::string>(3, got), &total] { total += owned.size(); };
            co_await rt.run_blocking(std::move(count));
            EXPECT_EQ(got.size(), 65 + n);
        }
    };
    rt.block_on([&]() -> asio::awaitable<void> {
        auto a = one(1);
        auto b = one(2);
        co_await std::move(a);
        co_await std::move(b);
    }());
    EXPECT_EQ(total.load(), 2u * 50u * 3u);
}

TEST(Runtime, StopDropsPendingWorkWithoutLeaking) {
    // A coroutine still sleeping when the runtime stops is destroyed with it (the sanitizer
    // build checks that nothing leaks).
    core::Runtime rt(2, 1);
    rt.start();
    std::atomic<bool> started{false};
    // (The lambda must outlive its coroutine, so it is a named variable.)
    auto sleeper = [&]() -> asio::awaitable<void> {
        started = true;
        co_await core::sleep_for(std::chrono::hours(1));
    };
    rt.spawn(sleeper());
    while (!started) std::this_thread::yield();
    rt.stop();
    rt.join();
}

asio::awaitable<void> wait_on_side_pool(core::Runtime& rt, std::atomic<bool>& started, std::atomic<int>& wrote) {
    std::string local = "before";  // lives in this coroutine's frame
    std::function<void()> job = [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        local = "written by the job after its runtime began to go away";
        ++wrote;
    };
    co_await core::run_on_pool(rt.side_pool("slow", 1), std::move(job));
}

// A job on a side pool that is still running when its runtime goes away: the runtime waits for
// it, so what the job touches in the waiting coroutine is still there (AddressSanitizer would
// report the write otherwise).
TEST(Runtime, SidePoolsAreNamedAndJoinedBeforeTheirWaitersGo) {
    std::atomic<bool> started{false};
    std::atomic<int> wrote{0};
    {
        core::Runtime rt(2, 1);
        EXPECT_EQ(&rt.side_pool("slow", 1), &rt.side_pool("slow", 3));
        EXPECT_NE(&rt.side_pool("slow", 1), &rt.side_pool("other", 1));
        EXPECT_NE(&rt.side_pool("slow", 1), &rt.blocking_pool());
        rt.start();
        rt.spawn(wait_on_side_pool(rt, started, wrote));
        while (!started) std::this_thread::yield();
    }  // stopped, joined and destroyed while the job sleeps
    EXPECT_EQ(wrote.load(), 1);
}

TEST(Guarded, ReadersSeeWholeUpdates) {
    core::Guarded<std::vector<int>> g(std::vector<int>{1, 2});
    EXPECT_EQ(g.read().size(), 2u);
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            g.update([&](std::vector<int>& v) {
                v.push_back(i);
                v.push_back(i);
            });
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i)
            if (g.with_read([](const std::vector<int>& v) { return v.size() % 2; }) != 0) torn = true;
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(g.read().size(), 4002u);
    EXPECT_EQ(g.update([](std::vector<int>& v) { return v.front(); }), 1);
}

// What is derived from a guarded value follows every change, also one that throws half way,
// before the lock is released: a reader never finds the two out of step.
TEST(Guarded, UpdateThenKeepsADerivedValueInStep) {
    core::Guarded<std::vector<int>> g(std::vector<int>{1});
    core::Snapshot<std::size_t> size(std::size_t{1});
    auto follow = [&](const std::vector<int>& v) { size.store(v.size()); };
    EXPECT_EQ(g.update_then([](std::vector<int>& v) { v.push_back(2); return v.back(); }, follow), 2);
    EXPECT_EQ(*size.load(), 2u);
    EXPECT_THROW(g.update_then(
                     [](std::vector<int>& v) {
                         v.push_back(3);
                         throw std::runtime_error("half way");
                     },
                     follow),
                 std::runtime_error);
    EXPECT_EQ(*size.load(), 3u);
    std::atomic<bool> apart{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) g.update_then([&](std::vector<int>& v) { v.push_back(i); }, follow);
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i)
            if (g.with_read([&](const std::vector<int>& v) { return v.size() != *size.load(); })) apart = true;
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(apart);
}

TEST(Snapshot, LoadedValuesStayValidAcrossStores) {
    struct Config {
        int port = 0;
        std::string host;
    };
    core::Snapshot<Config> snap(Config{8080, "127.0.0.1"});
    auto before = snap.load();
    snap.store(Config{9090, "::1"});
    EXPECT_EQ(before->port, 8080);  // the old value lives as long as a reader holds it
    EXPECT_EQ(snap.load()->port, 9090);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) snap.update([](const Config& c) { return Config{c.port + 1, c.host}; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(snap.load()->port, 9090 + 2000) << "concurrent updates lose nothing";
}

// Readers on many threads while stores come in (a reload during requests): each reader sees one
// whole value, never a mix of two; a value a reader holds outlives the stores after it, also when
// its own thread loads the newer value meanwhile; once a store has returned, every thread's next
// load gives the value stored; the snapshots a thread loads from never give each other's values.
TEST(Snapshot, ThreadsSeeWholeValuesAndTheNewOneAfterAStore) {
    struct Pair {
        int first = 0;
        std::vector<int> second;
    };
    core::Snapshot<Pair> snap(Pair{0, {0}});
    std::atomic<int> stored{0};
    std::atomic<bool> torn{false}, stale{false}, done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                const int before = stored.load();
                auto held = snap.load();
                if (held->second.size() != 1 || held->second[0] != held->first) torn = true;
                if (held->first < before) stale = true;
                auto newer = snap.load();
                if (held->second[0] != held->first || newer->first < held->first) torn = true;
            }
        });
    auto kept = snap.load();
    for (int i = 1; i <= 3000; ++i) {
        snap.store(Pair{i, {i}});
        stored.store(i);
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(stale) << "a load after a store returned gave an older value";
    EXPECT_EQ(kept->first, 0);
    EXPECT_EQ(kept->second, std::vector<int>{0});
    EXPECT_EQ(snap.load()->first, 3000);
    std::thread([&] { EXPECT_EQ(snap.load()->first, 3000); }).join();

    // More snapshots than a thread remembers, loaded in turn on one thread, each after stores.
    std::vector<std::unique_ptr<core::Snapshot<int>>> many;
    for (int i = 0; i < 20; ++i) many.push_back(std::make_unique<core::Snapshot<int>>(i));
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(*many[i]->load(), i + round * 100);
            many[i]->store(i + (round + 1) * 100);
            EXPECT_EQ(*many[i]->load(), i + (round + 1) * 100);
        }
    many.clear();
    core::Snapshot<int> after(-1);
    EXPECT_EQ(*after.load(), -1) << "a new snapshot never gives a gone one's value";
    const auto updated = after.update([](int v) { return v - 1; });
    EXPECT_EQ(updated, after.load()) << "an update is seen by the next load";
    EXPECT_EQ(*after.load(), -2);
}

}  // namespace
