/*
 * Exercises the logger from filter text to the lines on disk, then the helpers that clean up, find
 * and read its dated files. Most tests set the environment, call init_logging with a manual clock,
 * log, and read the file back, so dates and stamps are known in advance. The set-up is shared by
 * the whole process and a second one is ignored, so a test that needs another calls
 * test_hooks::reset first. The capture test needs no set-up at all.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "core/log/files.hpp"
#include "core/log/log.hpp"
#include "core/time/format.hpp"
#include "log_test_support.hpp"
#include "support/temp_home.hpp"

namespace log = vorn::core::log;
namespace json = vorn::core::json;
namespace t = vorn::core::time;
namespace stdfs = std::filesystem;
using namespace std::chrono;
using log::Level;

using vorn::test::at;
using vorn::test::set_env;

namespace {

// The stream is a temporary, so it is flushed and closed before the call returns and the file can
// be read at once. Binary mode keeps "\r\n" as given.
void put(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened gives an empty list, and a last line without its newline still
// counts.
std::vector<std::string> lines_of(const stdfs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

using LogTest = vorn::test::LoggingTest;

}  // namespace

TEST(LogFilter, DefaultAndDirectives) {
    struct Case { const char* expr; Level level; const char* target; bool on; };
    // A null expression stands for the default filter. A directive for vorn_lib::noisy overrides
    // the wider vorn=info for its own target. Spaces and upper case are accepted, a bare level
    // applies to any target, and a bare target such as "vorn_lib" lets even Trace through.
    const Case cases[] = {
        {nullptr, Level::Info, "vorn_lib::gateway", true},
        {nullptr, Level::Debug, "vorn_lib::gateway", false},
        {nullptr, Level::Error, "hyper::proto", false},
        {nullptr, Level::Info, "vorn_lib::http::trace", true},
        {nullptr, Level::Warn, "vornish", true},  // matched by prefix
        {"debug", Level::Debug, "anything", true},
        {"debug", Level::Trace, "anything", false},
        {"warn,vorn_lib::gateway=trace", Level::Trace, "vorn_lib::gateway::proxy", true},
        {"warn,vorn_lib::gateway=trace", Level::Info, "vorn_lib::store", false},
        {"vorn=info,vorn_lib::noisy=off", Level::Error, "vorn_lib::noisy", false},
        {"vorn=info,vorn_lib::noisy=off", Level::Info, "vorn_lib::quiet", true},
        {"vorn_lib::noisy=off,vorn=debug", Level::Debug, "vorn_lib::x", true},
        {" vorn_lib = ERROR ", Level::Warn, "vorn_lib::x", false},
        {"vorn_lib", Level::Trace, "vorn_lib::x", true},
    };
    for (const auto& c : cases) {
        auto f = c.expr ? log::Filter::parse(c.expr) : log::Filter::default_filter();
        ASSERT_TRUE(f.has_value()) << c.expr;
        EXPECT_EQ(f->enabled(c.level, c.target), c.on) << (c.expr ? c.expr : "default") << " " << c.target;
    }
    // One bad directive refuses the whole expression: the valid vorn=info does not rescue
    // "vorn=info,[span]".
    for (const char* bad : {"", ",", "vorn=loud", "=info", "vorn=info,[span]", "a=b=c"})
        EXPECT_FALSE(log::Filter::parse(bad).has_value()) << bad;
}

TEST_F(LogTest, FileLinesAreJsonWithKeysInOrderAndRollAtUtcMidnight) {
    // Less than a second before midnight, so that advancing by one second lands on 2025-03-08 at
    // 00:00:00.123456789.
    t::ManualClock clock(at(2025, 3, 7, 23, 59, 59, 123'456'789));
    const auto log_path = home() / "cfg" / "vorn.log";
    ASSERT_TRUE(log::init_logging(log_path, {.console = false, .console_fd = 2, .clock = &clock}));
    EXPECT_TRUE(stdfs::exists(home() / "cfg" / "vorn.log.2025-03-07"));  // opened at once

    // One field of each kind, to show that numbers and booleans are written bare and texts quoted.
    // The largest 64-bit value would lose digits if it passed through a double.
    log::info("vorn_lib::gateway", "网关已启动 \"ok\"",
              {{"port", 8080}, {"host", "127.0.0.1"}, {"lan", false}, {"ratio", 0.5}, {"delta", -3},
               {"big", std::uint64_t{18446744073709551615u}}});
    log::debug("vorn_lib::gateway", "hidden by the default filter");
    // Even an error is dropped here, since the default filter lets through only targets that begin
    // with vorn. With the debug line gone too, the first day's file holds a single line.
    log::error("other_crate", "not a vorn target");
    clock.advance(seconds(1));
    // No call asks for the new file: the date of this line alone makes the logger roll over.
    log::warn("vorn_lib::store", "next day");

    auto day1 = lines_of(home() / "cfg" / "vorn.log.2025-03-07");
    ASSERT_EQ(day1.size(), 1u);
    EXPECT_EQ(day1[0],
              "{\"timestamp\":\"2025-03-07T23:59:59.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
              "\"网关已启动 \\\"ok\\\"\",\"port\":8080,\"host\":\"127.0.0.1\",\"lan\":false,\"ratio\":0.5,"
              "\"delta\":-3,\"big\":18446744073709551615},\"target\":\"vorn_lib::gateway\"}");
    // The line is parsed as well, so the order of the keys is checked as a reader of the JSON
    // would see it.
    auto parsed = json::parse_value(day1[0]);
    ASSERT_TRUE(parsed);
    const auto& members = parsed->as_object();
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "timestamp");
    EXPECT_EQ(members[1].key, "level");
    EXPECT_EQ(members[2].key, "fields");
    EXPECT_EQ(members[3].key, "target");
    EXPECT_EQ(members[2].value.as_object()[0].key, "message");

    auto day2 = lines_of(home() / "cfg" / "vorn.log.2025-03-08");
    ASSERT_EQ(day2.size(), 1u);
    EXPECT_NE(day2[0].find("\"level\":\"WARN\""), std::string::npos);
    // The nanoseconds 123456789 are cut to the microseconds .123456.
    EXPECT_NE(day2[0].find("\"timestamp\":\"2025-03-08T00:00:00.123456Z\""), std::string::npos);

    // A second set-up is ignored and still succeeds.
    ASSERT_TRUE(log::init_logging(home() / "elsewhere" / "vorn.log"));
    log::info("vorn_lib::gateway", "still here");
    // The next day's warning and this line make two, so the first path is still in use after the
    // ignored set-up.
    EXPECT_EQ(lines_of(home() / "cfg" / "vorn.log.2025-03-08").size(), 2u);
}

TEST_F(LogTest, FilterFromEnvironmentAndInvalidFallsBack) {
    t::ManualClock clock(at(2025, 3, 7, 12, 0, 0));
    const auto file = home() / "vorn.log.2025-03-07";
    // The variable has to be set before init_logging for the set-up to use it. "a" passes through
    // other=debug, "b" is a warning below vorn=error, and "c" passes, which gives two lines.
    set_env("VORN_LOG", "other=debug,vorn=error");
    ASSERT_TRUE(log::init_logging(home() / "vorn.log", {.console = false, .console_fd = 2, .clock = &clock}));
    log::debug("other::x", "a");
    log::warn("vorn_lib::x", "b");
    log::error("vorn_lib::x", "c");
    EXPECT_EQ(lines_of(file).size(), 2u);

    // Without the reset the next init_logging would be ignored and the old filter would stay.
    // Removing the file lets the next count start from zero.
    log::test_hooks::reset();
    stdfs::remove(file);
    // "shouting" is no level, so the set-up succeeds with the default filter: the debug line for
    // other::x is dropped and the info line for vorn_lib::x is written.
    set_env("VORN_LOG", "vorn=shouting");
    ASSERT_TRUE(log::init_logging(home() / "vorn.log", {.console = false, .console_fd = 2, .clock = &clock}));
    log::debug("other::x", "a");
    log::info("vorn_lib::x", "b");
    EXPECT_EQ(lines_of(file).size(), 1u);
}

// Each thread remembers the filter's verdict per target: over generated targets (of the same
// lengths, differing in one byte anywhere, some longer than what is remembered) taken in turns on
// one thread, each verdict is the filter's own, before and after the filter changes.
TEST_F(LogTest, RememberedVerdictsAreTheFiltersOwn) {
    t::ManualClock clock(at(2025, 3, 7, 12, 0, 0));
    const char* expressions[] = {"vorn_lib::a=error,vorn_lib::b=debug,vorn_lib=info,warn",
                                 "vorn_lib::ab=trace,vorn_lib::aa=off,error"};
    // A fixed-seed generator (<random> would bring the C library's log() into this file).
    std::uint64_t seed = 7611;
    // A linear congruential step that relies on unsigned wrap-around modulo 2^64. The low bits of
    // such a generator repeat quickly, so only the top 31 are used, which matters for the rng() %
    // 2 choices below.
    auto rng = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(seed >> 33);
    };
    std::vector<std::string> targets;
    // Makes 80 targets: 12 to 71 bytes long, and the same texts again with "other::" in front, 19
    // to 78 bytes. With so few lengths many targets share one, so a verdict remembered by length
    // alone would be caught.
    for (int i = 0; i < 40; ++i) {
        std::string t = "vorn_lib::" + std::string(1, "ab"[rng() % 2]) + std::string(1, "ab"[rng() % 2]);
        t.append(rng() % 60, 'x');
        // The changed byte can fall inside "vorn_lib::" too, and then the directives for that
        // prefix no longer match a target that looks almost the same.
        if (rng() % 2) t[rng() % t.size()] = 'y';
        targets.push_back(t);
        targets.push_back("other::" + t);
    }
    for (const char* expression : expressions) {
        // Both expressions run on this one thread, so a verdict remembered under the first filter
        // must not be given under the second.
        log::test_hooks::reset();
        set_env("VORN_LOG", expression);
        ASSERT_TRUE(log::init_logging(home() / "vorn.log", {.console = false, .console_fd = 2, .clock = &clock}));
        // A separately parsed filter, asked directly each time, serves as the reference for the
        // logger's answers.
        const auto filter = log::Filter::parse(expression);
        ASSERT_TRUE(filter);
        // 80 targets times 5 levels make 400 pairs, so each is drawn about five times on average
        // and later draws can meet a remembered verdict.
        for (int round = 0; round < 2000; ++round) {
            const std::string& target = targets[rng() % targets.size()];
            const auto level = static_cast<Level>(rng() % 5);
            ASSERT_EQ(log::enabled(level, target), filter->enabled(level, target))
                << expression << " " << target << " " << static_cast<int>(level);
        }
    }
}

TEST_F(LogTest, ConsoleLinesWithAndWithoutColour) {
    t::ManualClock clock(at(2025, 3, 7, 8, 9, 10, 1000));
    // Unset and empty both leave colour on; only a non-empty value turns it off. The cast is
    // needed because a braced list mixing nullptr with strings has no common type to deduce.
    for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
        log::test_hooks::reset();
        set_env("NO_COLOR", no_color);
        auto out = home() / "console.txt";
        // O_TRUNC empties the file for each round, so the text read below comes from one set-up
        // only.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(log::init_logging(home() / "vorn.log", {.console = true, .console_fd = fd, .clock = &clock}));
        log::info("vorn_lib::gateway", "listening", {{"port", 8080}, {"host", "::1"}});
        // The logger is reset while the descriptor is still open, so nothing is logged to it after
        // the close.
        log::test_hooks::reset();
        ::close(fd);
        auto text = vorn::core::fs::read_file(out).value();
        bool plain = no_color && *no_color;
        // Checks both directions at once: an escape byte must be absent when plain and present
        // when not.
        EXPECT_EQ(text.find('\x1b') == std::string::npos, plain) << (no_color ? no_color : "unset");
        if (plain) {
            // The level is right-aligned to five columns, hence two spaces before INFO. The
            // clock's 1000 ns show as .000001.
            EXPECT_EQ(text, "2025-03-07T08:09:10.000001Z  INFO vorn_lib::gateway: listening port=8080 host=::1\n");
        }
    }
}

TEST_F(LogTest, CaptureSeesEventsWithoutSetUp) {
    // While the sink exists, events reach it though init_logging was not called, and even Trace is
    // enabled for a target the default filter would refuse.
    log::CaptureSink sink;
    EXPECT_TRUE(log::enabled(Level::Trace, "anything"));
    log::trace("x", "deep", {{"n", 1u}});
    log::warn("vorn_lib::store", "读取失败", {{"path", std::string("/a")}});
    auto all = sink.events();
    ASSERT_EQ(all.size(), 2u);
    auto hits = sink.find(Level::Warn, "读取失败");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].target, "vorn_lib::store");
    ASSERT_NE(hits[0].field("path"), nullptr);
    // std::get throws if another type is held, so these two lines also check that a text is kept
    // as std::string and 1u is widened to std::uint64_t.
    EXPECT_EQ(std::get<std::string>(*hits[0].field("path")), "/a");
    EXPECT_EQ(std::get<std::uint64_t>(*all[0].field("n")), 1u);
}

TEST_F(LogTest, ConcurrentEventsGiveWholeLines) {
    // No clock is passed, so the test cannot know the date in the file name and asks
    // latest_log_file for it below.
    ASSERT_TRUE(log::init_logging(home() / "vorn.log", {.console = false, .console_fd = 2, .clock = nullptr}));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k] {
            // Each thread repeats its own letter 300 times, which makes the lines long enough for
            // mixed writes to show.
            for (int i = 0; i < 200; ++i) log::info("vorn_lib::t", std::string(300, static_cast<char>('a' + k)), {{"i", i}});
        });
    for (auto& th : threads) th.join();
    auto file = log::latest_log_file(home() / "vorn.log");
    ASSERT_TRUE(file);
    auto lines = lines_of(*file);
    ASSERT_EQ(lines.size(), 800u);
    // The count alone, 4 times 200, would not reveal two lines whose bytes were mixed; parsing
    // each one does.
    for (const auto& l : lines) ASSERT_TRUE(json::parse_value(l)) << l;
}

TEST_F(LogTest, RetentionTable) {
    const auto log_path = home() / "vorn.log";
    // Keeping 7 days from 2025-03-10 puts the limit at 2025-03-03. The file of that day stays and
    // 2025-03-01 goes, though it was written just now: a dated name counts, not the file time.
    t::ManualClock clock(at(2025, 3, 10, 12, 0, 0));
    const auto old_time = stdfs::file_time_type::clock::from_sys(at(2024, 1, 1, 0, 0, 0));
    for (const char* n : {"vorn.log.2025-03-01", "vorn.log.2025-03-03", "vorn.log.2025-03-07", "vorn.log.old",
                          "vorn.log.fresh", "vorn.logX", "vorn.log-2025-03-01", "vorn.log", "other.2025-03-01"})
        put(home() / n, "x");
    // Names without a date are judged by file time. vorn.logX and vorn.log-2025-03-01 are made
    // just as old but stay, because their names do not begin with "vorn.log." including the dot.
    stdfs::last_write_time(home() / "vorn.log.old", old_time);
    stdfs::last_write_time(home() / "vorn.logX", old_time);
    stdfs::last_write_time(home() / "vorn.log-2025-03-01", old_time);
    // The directory and the symlink carry dates well past the limit, so they survive only because
    // they are not regular files.
    stdfs::create_directory(home() / "vorn.log.2020-01-01");
    stdfs::create_symlink("vorn.log.2025-03-07", home() / "vorn.log.2020-01-02");

    // Zero days switches the cleanup off; it does not mean that everything is too old.
    EXPECT_EQ(log::cleanup_old_logs(log_path, 0, clock), 0u);
    EXPECT_EQ(log::cleanup_old_logs(log_path, 7, clock), 2u);  // 2025-03-01 and the old undated one
    for (const char* gone : {"vorn.log.2025-03-01", "vorn.log.old"}) EXPECT_FALSE(stdfs::exists(home() / gone)) << gone;
    for (const char* kept : {"vorn.log.2025-03-03", "vorn.log.2025-03-07", "vorn.log.fresh", "vorn.logX",
                             "vorn.log-2025-03-01", "vorn.log", "other.2025-03-01", "vorn.log.2020-01-01"})
        EXPECT_TRUE(stdfs::exists(home() / kept)) << kept;
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_TRUE(stdfs::is_symlink(home() / "vorn.log.2020-01-02"));
    // So many days reach back millions of years. If the subtraction wrapped round, the limit could
    // land after the files that are left and remove them.
    EXPECT_EQ(log::cleanup_old_logs(log_path, 4'000'000'000u, clock), 0u);
    // A path without a directory part and a missing directory both give 0 rather than an error.
    EXPECT_EQ(log::cleanup_old_logs("vorn.log", 7, clock), 0u);
    EXPECT_EQ(log::cleanup_old_logs(home() / "missing" / "vorn.log", 7, clock), 0u);
}

TEST_F(LogTest, LatestFileIsChosenByName) {
    const auto log_path = home() / "vorn.log";
    EXPECT_FALSE(log::latest_log_file(log_path));
    put(home() / "vorn.log", "undated");
    // The undated file is the answer only as long as there is no dated one.
    EXPECT_EQ(log::latest_log_file(log_path), home() / "vorn.log");
    put(home() / "vorn.log.2025-03-09", "b");
    put(home() / "vorn.log.2025-03-08", "a");
    stdfs::last_write_time(home() / "vorn.log.2025-03-09",
                           stdfs::file_time_type::clock::now() - hours(48));  // older by time, newer by name
    // This name sorts after all the others, so the result below shows that directories are passed
    // over.
    stdfs::create_directory(home() / "vorn.log.2099-01-01");
    EXPECT_EQ(log::latest_log_file(log_path), home() / "vorn.log.2025-03-09");
}

TEST_F(LogTest, TailRules) {
    const auto log_path = home() / "vorn.log";
    // Having no log file yet is a success with no lines, not an error.
    auto none = log::read_log_tail(log_path, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    put(home() / "vorn.log.2025-03-07", "first\r\nsecond\nthird\n");
    // The "\r" is taken off with the newline, and the final newline does not add an empty fourth
    // line.
    EXPECT_EQ(log::read_log_tail(log_path, 10).value(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(log::read_log_tail(log_path, 2).value(), (std::vector<std::string>{"second", "third"}));
    EXPECT_TRUE(log::read_log_tail(log_path, 0).value().empty());

    // A file much longer than the first window: no cut first line, growth until enough lines.
    std::string big;
    // About 500 KB in all. The later date in its name makes this the file that is read, so the
    // earlier one can stay.
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    put(home() / "vorn.log.2025-03-08", big);
    auto tail = log::read_log_tail(log_path, 3).value();
    EXPECT_EQ(tail.front(), "line 4997 " + std::string(90, 'x'));
    auto many = log::read_log_tail(log_path, 3000).value();
    ASSERT_EQ(many.size(), 3000u);
    EXPECT_EQ(many.front(), "line 2000 " + std::string(90, 'x'));
    auto all = log::read_log_tail(log_path, 100000).value();
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front(), "line 0 " + std::string(90, 'x'));

    put(home() / "vorn.log.2025-03-09", "bad \xFF byte\npartial");
    // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the unfinished last line is
    // returned too.
    EXPECT_EQ(log::read_log_tail(log_path, 5).value(),
              (std::vector<std::string>{"bad \xEF\xBF\xBD byte", "partial"}));
}

// Lines from many threads at once reach the file whole, each thread's in its order, and a flush
// (what a stop does) leaves nothing queued. A WARN is in the file when its call returns.
TEST_F(LogTest, ManyThreadsWriteWholeLinesInTheirOrderAndNothingIsLost) {
    const auto log_path = home() / "many" / "vorn.log";
    t::ManualClock clock(at(2025, 5, 1, 12, 0, 0));
    ASSERT_TRUE(log::init_logging(log_path, {.console = false, .console_fd = 2, .clock = &clock}));
    const auto file = home() / "many" / "vorn.log.2025-05-01";

    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([w] {
            log::defer_lines_on_this_thread();  // as the runtime's I/O threads do
            for (int i = 0; i < per_thread; ++i)
                log::info("vorn_lib::gateway", "line", {{"thread", w}, {"seq", i}, {"pad", std::string(64, 'x')}});
        });
    for (auto& w : workers) w.join();
    // The flush comes after the joins, when no worker can queue any more, so all 8 times 500 lines
    // must be in the file.
    log::flush();

    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    // Holds the sequence number expected next from each thread. Threads may interleave freely, but
    // each must count from 0 without a gap or a repeat.
    std::vector<std::int64_t> next(threads, 0);
    for (const auto& line : lines) {
        auto parsed = json::parse_value(line);
        ASSERT_TRUE(parsed) << line;
        const auto* fields = parsed->find("fields");
        ASSERT_NE(fields, nullptr);
        // A missing or non-integer value becomes -1 and fails the range check, which has to come
        // before w is used as an index.
        const auto w = fields->find("thread")->as_i64().value_or(-1);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, threads);
        EXPECT_EQ(fields->find("seq")->as_i64().value_or(-1), next[static_cast<std::size_t>(w)]++);
    }

    // No flush follows, so the line can only be found below if the call itself wrote it.
    log::warn("vorn_lib::gateway", "written at once");
    auto after = lines_of(file);
    ASSERT_EQ(after.size(), lines.size() + 1);
    EXPECT_NE(after.back().find("written at once"), std::string::npos);
}
