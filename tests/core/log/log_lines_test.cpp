// The bytes of console and file lines, and how queued lines reach them: whole, in the order
// they were logged, split by each line's own date, warnings written before the call returns.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "core/log/log.hpp"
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

std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        EXPECT_NE(lf, std::string::npos) << "a line without its end";
        if (lf == std::string::npos) break;
        out.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return out;
}

// Logging set up with the console going to a file of the temporary folder.
class LogLinesTest : public vorn::test::LoggingTest {
protected:
    void TearDown() override {
        LoggingTest::TearDown();
        if (console_fd_ >= 0) ::close(console_fd_);
    }

    void start(bool color, const char* filter = nullptr) {
        set_env("NO_COLOR", color ? nullptr : "1");
        set_env("VORN_LOG", filter);
        console_fd_ = ::open(console_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(console_fd_, 0);
        ASSERT_TRUE(log::init_logging(home() / "logs" / "vorn.log",
                                      {.console = true, .console_fd = console_fd_, .clock = &clock_}));
    }

    stdfs::path console_path() const { return home() / "console.txt"; }
    stdfs::path day_file(const char* date) const { return home() / "logs" / (std::string("vorn.log.") + date); }
    std::string console() const { return read_all(console_path()); }

    t::ManualClock clock_{at(2025, 3, 7, 12, 0, 0)};
    int console_fd_ = -1;
};

// One field of each kind a call site passes, held as the call site would.
struct Sample {
    const char* name;
    Level level;
    std::string message;
    std::vector<log::Field> fields;
    std::string console_plain;  // after the time
    std::string file;
};

const std::string kTime = "2025-03-07T12:00:00.000000Z";

std::vector<Sample> samples() {
    return {
        {"every value kind", Level::Info, "plain",
         {{"s", "text"},
          {"i", std::int64_t{-42}},
          {"u", std::numeric_limits<std::uint64_t>::max()},
          {"small", std::numeric_limits<int>::min()},
          {"d", 0.25},
          {"whole", 3.0},
          {"b", true},
          {"f", false},
          {"empty", ""}},
         " INFO vorn_lib::gateway: plain s=text i=-42 u=18446744073709551615 small=-2147483648 d=0.25 whole=3.0 "
         "b=true f=false empty=",
         "{\"timestamp\":\"T\",\"level\":\"INFO\",\"fields\":{\"message\":\"plain\",\"s\":\"text\",\"i\":-42,"
         "\"u\":18446744073709551615,\"small\":-2147483648,\"d\":0.25,\"whole\":3.0,\"b\":true,\"f\":false,"
         "\"empty\":\"\"},\"target\":\"vorn_lib::gateway\"}"},
        {"escapes in message, names and values", Level::Warn, "q\" b\\ t\t n\n c\x01 d\x7f",
         {{"na\"me", "v\\al\"ue\r"}, {"ctl", std::string("\x1f\x00x", 3)}},
         std::string(" WARN vorn_lib::gateway: q\" b\\ t\t n\n c\x01 d\x7f na\"me=v\\al\"ue\r ctl=") +
             std::string("\x1f\x00x", 3),
         "{\"timestamp\":\"T\",\"level\":\"WARN\",\"fields\":{\"message\":\"q\\\" b\\\\ t\\t n\\n c\\u0001 d\x7f\","
         "\"na\\\"me\":\"v\\\\al\\\"ue\\r\",\"ctl\":\"\\u001f\\u0000x\"},\"target\":\"vorn_lib::gateway\"}"},
        {"integers and truths without a double", Level::Info, "ints",
         {{"min", std::numeric_limits<std::int64_t>::min()},
          {"max", std::numeric_limits<std::uint64_t>::max()},
          {"zero", std::uint64_t{0}},
          {"yes", true},
          {"no", false},
          {"", ""},
          {"long", std::string(300, 'x') + "\n"}},
         " INFO vorn_lib::gateway: ints min=-9223372036854775808 max=18446744073709551615 zero=0 yes=true no=false = "
         "long=" + std::string(300, 'x') + "\n",
         "{\"timestamp\":\"T\",\"level\":\"INFO\",\"fields\":{\"message\":\"ints\",\"min\":-9223372036854775808,"
         "\"max\":18446744073709551615,\"zero\":0,\"yes\":true,\"no\":false,\"\":\"\",\"long\":\"" +
             std::string(300, 'x') + "\\n\"},\"target\":\"vorn_lib::gateway\"}"},
        {"a large text", Level::Info, "large", {{"large", std::string(12000, 'y') + "\""}, {"n", 1u}},
         " INFO vorn_lib::gateway: large large=" + std::string(12000, 'y') + "\" n=1",
         "{\"timestamp\":\"T\",\"level\":\"INFO\",\"fields\":{\"message\":\"large\",\"large\":\"" +
             std::string(12000, 'y') + "\\\"\",\"n\":1},\"target\":\"vorn_lib::gateway\"}"},
        {"UTF-8 kept as it is", Level::Error, "网关已启动 ✓ 😀",
         {{"路径", "/tmp/файл"}, {"ratio", -1.5}},
         "ERROR vorn_lib::gateway: 网关已启动 ✓ 😀 路径=/tmp/файл ratio=-1.5",
         "{\"timestamp\":\"T\",\"level\":\"ERROR\",\"fields\":{\"message\":\"网关已启动 ✓ 😀\",\"路径\":\"/tmp/файл\","
         "\"ratio\":-1.5},\"target\":\"vorn_lib::gateway\"}"},
        {"a field named message is left out of the file line", Level::Debug, "",
         {{"message", "shadow"}, {"n", 7u}},
         "DEBUG vorn_lib::gateway:  message=shadow n=7",
         "{\"timestamp\":\"T\",\"level\":\"DEBUG\",\"fields\":{\"message\":\"\",\"n\":7},\"target\":\"vorn_lib::gateway\"}"},
        {"no fields", Level::Trace, "bare", {},
         "TRACE vorn_lib::gateway: bare",
         "{\"timestamp\":\"T\",\"level\":\"TRACE\",\"fields\":{\"message\":\"bare\"},\"target\":\"vorn_lib::gateway\"}"},
    };
}

std::string with_time(std::string text) {
    for (auto pos = text.find("\"T\""); pos != std::string::npos; pos = text.find("\"T\"", pos))
        text.replace(pos + 1, 1, kTime);
    return text;
}

// The plain console line with the time, the level, the target and each field name coloured.
std::string colored(const Sample& s) {
    const char* level_color = s.level == Level::Trace   ? "\x1b[35m"
                              : s.level == Level::Debug ? "\x1b[34m"
                              : s.level == Level::Info  ? "\x1b[32m"
                              : s.level == Level::Warn  ? "\x1b[33m"
                                                        : "\x1b[31m";
    const std::string name(log::level_name(s.level));
    const std::string head = std::string(5 - name.size(), ' ') + name + " vorn_lib::gateway: " + s.message;
    EXPECT_TRUE(s.console_plain.starts_with(head)) << s.name;
    std::string rest = s.console_plain.substr(head.size());
    std::size_t pos = 0;
    for (const auto& f : s.fields) {
        const std::string plain_name = " " + f.name + "=";
        const std::string colored_name = " \x1b[3m" + f.name + "\x1b[0m=";
        pos = rest.find(plain_name, pos);
        EXPECT_NE(pos, std::string::npos) << s.name << " " << f.name;
        if (pos == std::string::npos) break;
        rest.replace(pos, plain_name.size(), colored_name);
        pos += colored_name.size();
    }
    return "\x1b[2m" + kTime + "\x1b[0m " + std::string(5 - name.size(), ' ') + level_color + name +
           "\x1b[0m \x1b[2mvorn_lib::gateway:\x1b[0m " + s.message + rest + "\n";
}

}  // namespace

// The console and file lines of every kind of field, through the borrowed and the kept forms
// of the fields alike, on a thread that writes its own lines and on one that queues them.
TEST_F(LogLinesTest, ConsoleAndFileBytesOfEachFieldKind) {
    for (bool color : {false, true}) {
        for (bool deferred : {false, true}) {
            log::test_hooks::reset();
            if (console_fd_ >= 0) ::close(console_fd_);
            stdfs::remove_all(home() / "logs");
            start(color, "trace");
            std::thread([&] {
                log::defer_lines_on_this_thread(deferred);
                for (const Sample& s : samples()) {
                    log::event(s.level, "vorn_lib::gateway", s.message, s.fields);
                    std::vector<log::FieldArg> views(s.fields.begin(), s.fields.end());
                    log::event(s.level, "vorn_lib::gateway", s.message, std::span<const log::FieldArg>(views));
                }
            }).join();
            log::flush();

            const auto file_lines = split_lines(read_all(day_file("2025-03-07")));
            const std::string console_text = console();
            std::string expected_console;
            const auto cases = samples();
            ASSERT_EQ(file_lines.size(), 2 * cases.size());
            for (std::size_t k = 0; k < cases.size(); ++k) {
                const Sample& s = cases[k];
                for (std::size_t copy = 0; copy < 2; ++copy)
                    EXPECT_EQ(file_lines[2 * k + copy], with_time(s.file)) << s.name;
                const std::string line = color ? colored(s) : kTime + " " + s.console_plain + "\n";
                expected_console += line + line;
            }
            EXPECT_EQ(console_text, expected_console) << "color " << color << " deferred " << deferred;
        }
    }
}

// Each line's time: microseconds cut (not rounded), dates before 1970 and far ahead, a second
// seen again after another, and the day's file chosen by the line's own date.
TEST_F(LogLinesTest, TimesAndTheirDayFiles) {
    struct Case {
        t::TimePoint time;
        const char* stamp;
        const char* date;
    };
    const Case cases[] = {
        {at(2025, 3, 7, 8, 9, 10, 1000), "2025-03-07T08:09:10.000001Z", "2025-03-07"},
        {at(2025, 3, 7, 8, 9, 10, 999'999'999), "2025-03-07T08:09:10.999999Z", "2025-03-07"},
        {at(2025, 3, 7, 8, 9, 11, 999), "2025-03-07T08:09:11.000000Z", "2025-03-07"},
        {at(2025, 3, 7, 8, 9, 10, 500'000), "2025-03-07T08:09:10.000500Z", "2025-03-07"},
        {at(2024, 2, 29, 23, 59, 59, 123'456'789), "2024-02-29T23:59:59.123456Z", "2024-02-29"},
        {at(2024, 3, 1, 0, 0, 0), "2024-03-01T00:00:00.000000Z", "2024-03-01"},
        {at(1969, 12, 31, 23, 59, 59, 999'999'000), "1969-12-31T23:59:59.999999Z", "1969-12-31"},
        {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000000Z", "1970-01-01"},
        {at(2200, 12, 31, 23, 59, 59, 999'999'999), "2200-12-31T23:59:59.999999Z", "2200-12-31"},
    };
    start(false);
    for (const Case& c : cases) {
        clock_.set(c.time);
        log::info("vorn_lib::gateway", "tick");
        const auto lines = split_lines(read_all(day_file(c.date)));
        ASSERT_FALSE(lines.empty()) << c.stamp;
        EXPECT_EQ(lines.back(), std::string("{\"timestamp\":\"") + c.stamp +
                                    "\",\"level\":\"INFO\",\"fields\":{\"message\":\"tick\"},\"target\":\"vorn_lib::gateway\"}");
        const auto console_lines = split_lines(console());
        EXPECT_EQ(console_lines.back(), std::string(c.stamp) + "  INFO vorn_lib::gateway: tick");
    }
}

// Lines queued around midnight go to the file of their own date, a clock set back included,
// while the console keeps them in the order they were logged.
TEST_F(LogLinesTest, QueuedLinesSplitByTheirOwnDate) {
    start(false);
    std::thread([&] {
        log::defer_lines_on_this_thread();
        const struct {
            t::TimePoint time;
            const char* name;
        } steps[] = {
            {at(2025, 3, 7, 23, 59, 59, 500'000'000), "a1"}, {at(2025, 3, 7, 23, 59, 59, 900'000'000), "a2"},
            {at(2025, 3, 8, 0, 0, 0, 100'000'000), "b1"},    {at(2025, 3, 7, 23, 59, 59, 950'000'000), "a3"},
            {at(2025, 3, 8, 0, 0, 1), "b2"},
        };
        for (const auto& s : steps) {
            clock_.set(s.time);
            log::info("vorn_lib::gateway", s.name);
        }
    }).join();
    log::flush();
    auto messages = [](const std::vector<std::string>& lines, bool file) {
        std::string out;
        for (const auto& l : lines) {
            if (file) out += json::parse_value(l)->find("fields")->find("message")->as_string();
            else out += l.substr(l.rfind(' ') + 1);
            out += ' ';
        }
        return out;
    };
    EXPECT_EQ(messages(split_lines(read_all(day_file("2025-03-07"))), true), "a1 a2 a3 ");
    EXPECT_EQ(messages(split_lines(read_all(day_file("2025-03-08"))), true), "b1 b2 ");
    EXPECT_EQ(messages(split_lines(console()), false), "a1 a2 b1 a3 b2 ");
}

// Several threads queue lines of all sizes, a few far longer than a usual batch: each line
// arrives whole, each thread's in its order, and the console shows the file's order.
TEST_F(LogLinesTest, QueuedLinesOfManyThreadsArriveWholeAndInOrder) {
    start(false);
    constexpr int threads = 6;
    constexpr int per_thread = 300;
    auto pad_of = [](int w, int i) {
        if (w == 0 && i % 100 == 50) return std::size_t{3 << 20};  // bigger than the room kept
        return static_cast<std::size_t>((i * 37 + w * 11) % 900);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([w, &pad_of] {
            log::defer_lines_on_this_thread();
            for (int i = 0; i < per_thread; ++i)
                log::info("vorn_lib::gateway", "line",
                          {{"thread", w}, {"seq", i}, {"pad", std::string(pad_of(w, i), static_cast<char>('a' + w))}});
        });
    for (auto& w : workers) w.join();
    log::flush();

    const auto file_lines = split_lines(read_all(day_file("2025-03-07")));
    const auto console_lines = split_lines(console());
    ASSERT_EQ(file_lines.size(), static_cast<std::size_t>(threads * per_thread));
    ASSERT_EQ(console_lines.size(), file_lines.size());
    std::vector<int> next(threads, 0);
    for (std::size_t k = 0; k < file_lines.size(); ++k) {
        auto parsed = json::parse_value(file_lines[k]);
        ASSERT_TRUE(parsed) << file_lines[k].substr(0, 200);
        const auto* fields = parsed->find("fields");
        const auto w = static_cast<int>(fields->find("thread")->as_i64().value_or(-1));
        ASSERT_GE(w, 0);
        ASSERT_LT(w, threads);
        const int seq = next[static_cast<std::size_t>(w)]++;
        ASSERT_EQ(fields->find("seq")->as_i64().value_or(-1), seq);
        const std::string pad(pad_of(w, seq), static_cast<char>('a' + w));
        ASSERT_EQ(fields->find("pad")->as_string(), pad);
        ASSERT_EQ(console_lines[k], kTime + "  INFO vorn_lib::gateway: line thread=" + std::to_string(w) +
                                        " seq=" + std::to_string(seq) + " pad=" + pad);
    }
}

// What a deferring thread leaves is in the file once the thread has ended, without a flush; a
// line it logs while its thread-locals are destroyed (an object of its own that ends after the
// log's) is kept and written by the next flush.
TEST_F(LogLinesTest, AThreadsLinesAreWrittenWhenItEnds) {
    start(false);
    struct LogsAtEnd {
        ~LogsAtEnd() { log::info("vorn_lib::gateway", "at the end"); }
    };
    std::thread([] {
        thread_local LogsAtEnd at_end;  // made before the log's own, so destroyed after them
        static_cast<void>(&at_end);
        log::defer_lines_on_this_thread();
        for (int i = 0; i < 3; ++i) log::info("vorn_lib::gateway", "left", {{"i", i}});
    }).join();
    const auto left = split_lines(read_all(day_file("2025-03-07")));
    ASSERT_GE(left.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(left[static_cast<std::size_t>(i)].find("\"message\":\"left\",\"i\":" + std::to_string(i) + "}"),
                  std::string::npos)
            << left[static_cast<std::size_t>(i)];
    log::flush();
    const auto all = split_lines(read_all(day_file("2025-03-07")));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_NE(all.back().find("\"message\":\"at the end\""), std::string::npos) << all.back();
}

// A warning a thread logs while its thread-locals are destroyed (an object of its own that ends
// after the log's text of the thread's lines) is written whole, as the one before it was.
TEST_F(LogLinesTest, AWarningLoggedAsAThreadEndsIsWritten) {
    start(false);
    struct WarnsAtEnd {
        ~WarnsAtEnd() { log::warn("vorn_lib::gateway", "at the end", {{"detail", std::string(200, 'x')}}); }
    };
    std::thread([] {
        thread_local WarnsAtEnd at_end;  // made before the log's own, so destroyed after them
        static_cast<void>(&at_end);
        log::warn("vorn_lib::gateway", "first", {{"detail", std::string(200, 'y')}});
    }).join();
    const auto lines = split_lines(read_all(day_file("2025-03-07")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"message\":\"first\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"message\":\"at the end\",\"detail\":\"" + std::string(200, 'x') + "\"}"),
              std::string::npos)
        << lines[1];
}

// A warning or error is in the file and on the console when its call returns, after what the
// thread had queued before it; so is a line of a thread that does not queue.
TEST_F(LogLinesTest, WarningsAreWrittenBeforeTheCallReturns) {
    start(false);
    struct Case {
        Level level;
        bool deferred;
        std::size_t queued_before;
    };
    const Case cases[] = {
        {Level::Warn, true, 200}, {Level::Error, true, 1}, {Level::Info, false, 0}, {Level::Warn, false, 0},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        std::thread([&] {
            log::defer_lines_on_this_thread(c.deferred);
            for (std::size_t i = 0; i < c.queued_before; ++i)
                log::info("vorn_lib::gateway", "queued", {{"i", i}});
            log::event(c.level, "vorn_lib::gateway", "at once", {{"level", log::level_name(c.level)}});
            expected += c.queued_before + 1;
            const auto file_lines = split_lines(read_all(day_file("2025-03-07")));
            const auto console_lines = split_lines(console());
            ASSERT_EQ(file_lines.size(), expected);
            ASSERT_EQ(console_lines.size(), expected);
            EXPECT_NE(file_lines.back().find("\"message\":\"at once\""), std::string::npos) << file_lines.back();
            EXPECT_NE(console_lines.back().find("at once level="), std::string::npos) << console_lines.back();
            for (std::size_t i = 0; i < c.queued_before; ++i) {
                const auto& line = file_lines[file_lines.size() - 1 - c.queued_before + i];
                EXPECT_NE(line.find("\"i\":" + std::to_string(i) + "}"), std::string::npos) << line;
            }
        }).join();
    }
}

// Kept fields borrow their texts: the line shows what the texts hold when it is logged.
TEST_F(LogLinesTest, KeptFieldsAreLoggedAsGiven) {
    start(false);
    const std::string id = "request-0123456789-abcdefghij";
    const std::string url = "http://127.0.0.1:9/v1";
    std::vector<log::KeptFields> lists;
    lists.emplace_back(log::KeptFields{{"request_id", id}, {"base_url", url}, {"pass", 2}, {"stream", false}});
    lists.emplace_back(log::KeptFields{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"},
                                       {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}, {"j", std::string_view(id)}});
    lists.emplace_back();
    const std::vector<log::KeptFields> copies = lists;  // copied and moved lists keep their fields
    const std::vector<log::KeptFields> moved = std::move(lists);
    for (const auto* group : {&copies, &moved})
        for (const auto& fields : *group) log::event(Level::Info, "vorn_lib::gateway", "kept", fields);
    const auto console_lines = split_lines(console());
    const std::string expected[] = {
        "kept request_id=" + id + " base_url=" + url + " pass=2 stream=false",
        "kept a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=" + id,
        "kept",
    };
    ASSERT_EQ(console_lines.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(console_lines[k], kTime + "  INFO vorn_lib::gateway: " + expected[k % 3]);
}
