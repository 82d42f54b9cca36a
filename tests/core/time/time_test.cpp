/*
 * Checks RFC 3339 writing and reading, HTTP dates, duration texts, calendar dates and the two
 * clocks. Expected times are built with one UTC helper and compared as time points, or as exact
 * text where a format is written. Nearly all inputs are fixed, including the present time given to
 * the HTTP date parser, so results do not depend on the day of the run. Only the last part of the
 * clock test reads the real clocks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/time/clock.hpp"
#include "core/time/format.hpp"

namespace t = vorn::core::time;
using namespace std::chrono;

namespace {
// A UTC time from its calendar fields: sys_days counts days since 1970 without a time zone, and
// the clock fields are added to it. The fields are not range-checked, so callers pass real dates.
t::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return t::TimePoint(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
           nanoseconds(ns);
}
}  // namespace

// Auto writes 0, 3, 6 or 9 digits, the fewest that lose nothing: 123'400'000 ns is no whole number
// of milliseconds, so it takes six. A fixed fraction cuts and does not round: 123'456'789 ns as
// Micros is .123456.
TEST(TimeFormat, Rfc3339Writing) {
    struct Case { long long ns; t::Fraction f; t::Offset o; const char* text; };
    const Case cases[] = {
        {0, t::Fraction::Auto, t::Offset::Z, "2025-03-07T08:09:10Z"},
        {123'000'000, t::Fraction::Auto, t::Offset::Z, "2025-03-07T08:09:10.123Z"},
        {123'400'000, t::Fraction::Auto, t::Offset::Z, "2025-03-07T08:09:10.123400Z"},
        {123'456'789, t::Fraction::Auto, t::Offset::Z, "2025-03-07T08:09:10.123456789Z"},
        {1, t::Fraction::Auto, t::Offset::PlusZero, "2025-03-07T08:09:10.000000001+00:00"},
        {0, t::Fraction::Auto, t::Offset::PlusZero, "2025-03-07T08:09:10+00:00"},
        {5'000'000, t::Fraction::Auto, t::Offset::PlusZero, "2025-03-07T08:09:10.005+00:00"},
        {0, t::Fraction::Micros, t::Offset::Z, "2025-03-07T08:09:10.000000Z"},
        {123'456'789, t::Fraction::Micros, t::Offset::Z, "2025-03-07T08:09:10.123456Z"},
        {123'456'789, t::Fraction::None, t::Offset::Z, "2025-03-07T08:09:10Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t::format_rfc3339(at(2025, 3, 7, 8, 9, 10, c.ns), c.f, c.o), c.text);
    // Before 1970 the second must be rounded down, not toward zero: -1 ms is second -1 plus 999
    // ms.
    EXPECT_EQ(t::format_rfc3339(t::from_ms(-1)), "1969-12-31T23:59:59.999Z");
}

// The offset is taken off the written time to get UTC: 10:39:10+02:30 and 03:09:10-05:00 are both
// 08:09:10. Fraction digits after the ninth are dropped. A missing offset, an empty fraction, an
// impossible date or trailing text refuses the whole input.
TEST(TimeFormat, Rfc3339Reading) {
    const auto base = at(2025, 3, 7, 8, 9, 10);
    struct Case { const char* text; std::optional<t::TimePoint> want; };
    const Case cases[] = {
        {"2025-03-07T08:09:10Z", base},
        {"2025-03-07t08:09:10z", base},
        {"2025-03-07 08:09:10+00:00", base},
        {"2025-03-07T10:39:10+02:30", base},
        {"2025-03-07T03:09:10-05:00", base},
        {"2025-03-07T08:09:10.5Z", base + milliseconds(500)},
        {"2025-03-07T08:09:10.123456789123Z", base + nanoseconds(123456789)},
        {"2025-03-07T08:09:10", std::nullopt},
        {"2025-03-07T08:09:10.Z", std::nullopt},
        {"2025-02-30T08:09:10Z", std::nullopt},
        {"2025-03-07T24:00:00Z", std::nullopt},
        {"2025-03-07T08:09:10+0200", std::nullopt},
        {"2025-03-07T08:09:10Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(t::parse_rfc3339(c.text), c.want) << c.text;
    // Round trip of what we write.
    auto x = at(2001, 2, 3, 4, 5, 6, 7'008'009);
    // 7'008'009 ns is written as .007008009, so zeros lost at the front of the fraction would show
    // here.
    EXPECT_EQ(t::parse_rfc3339(t::format_rfc3339(x)), x);
}

// The three forms HTTP allows: the preferred one, the older one with a two-digit year, and that of
// C's asctime, which pads a one-digit day with a space.
TEST(TimeFormat, HttpDates) {
    const auto want = at(1994, 11, 6, 8, 49, 37);
    const auto now = at(2025, 1, 1, 0, 0, 0);
    EXPECT_EQ(t::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT", now), want);
    EXPECT_EQ(t::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT", now), want);
    EXPECT_EQ(t::parse_http_date("Sun Nov  6 08:49:37 1994", now), want);
    EXPECT_EQ(t::parse_http_date("Sun Nov 16 08:49:37 1994", now), at(1994, 11, 16, 8, 49, 37));
    // Two-digit years: no more than 50 years ahead.
    EXPECT_EQ(t::parse_http_date("Monday, 06-Nov-30 08:49:37 GMT", now), at(2030, 11, 6, 8, 49, 37));
    // Seen from 2025, 30 is read as 2030, five years ahead, but 80 would be 55 years ahead and so
    // becomes 1980. Neither date is a Monday: the weekday must be a known name but is not checked
    // against the date.
    EXPECT_EQ(t::parse_http_date("Monday, 06-Nov-80 08:49:37 GMT", now), at(1980, 11, 6, 8, 49, 37));
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT", "120",
                            "Sun, 06 Nov 1994 08:49 GMT"})
        EXPECT_EQ(t::parse_http_date(bad, now), std::nullopt) << bad;
}

// The unit is the largest of s, ms, µs and ns that gives at least one, and minutes stay in
// seconds. The fraction keeps all digits that count and drops trailing zeros. C2 B5 is the micro
// sign in UTF-8.
TEST(TimeFormat, Durations) {
    const std::pair<nanoseconds, const char*> cases[] = {
        {seconds(2), "2s"},          {milliseconds(1500), "1.5s"},     {milliseconds(250), "250ms"},
        {nanoseconds(0), "0ns"},     {nanoseconds(999), "999ns"},      {microseconds(15), "15\xC2\xB5s"},
        {nanoseconds(1'000'000'001), "1.000000001s"}, {minutes(2), "120s"}, {microseconds(1500), "1.5ms"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(t::format_duration(d), text);
}

TEST(TimeDate, ParseAndArithmetic) {
    EXPECT_EQ(t::Date::parse("2025-03-07"), (t::Date{2025, 3, 7}));
    // Fields have a fixed width and '-' between them, and the day must exist: 2025 has no 29
    // February, while 2024 below does.
    for (const char* bad : {"2025-3-07", "2025-03-7", "2025-02-29", "2025-03-07x", "25-03-07", "2025/03/07"})
        EXPECT_EQ(t::Date::parse(bad), std::nullopt) << bad;
    EXPECT_EQ(t::Date::parse("2024-02-29"), (t::Date{2024, 2, 29}));
    EXPECT_EQ((t::Date{2025, 3, 10}.plus_days(-7)), (t::Date{2025, 3, 3}));
    EXPECT_EQ((t::Date{2025, 3, 1}.to_string()), "2025-03-01");
    // The last nanosecond of a day still belongs to that day.
    EXPECT_EQ(t::utc_date(at(2025, 3, 7, 23, 59, 59, 999'999'999)), (t::Date{2025, 3, 7}));
    EXPECT_LT((t::Date{2025, 3, 1}), (t::Date{2025, 3, 3}));
}

// A manual clock keeps wall and steady time apart: sleep_for moves both, set moves only the wall
// time.
TEST(TimeClock, ManualClockMovesOnlyWhenTold) {
    t::ManualClock clock(at(2025, 3, 7, 23, 59, 59));
    auto s0 = clock.steady_now();
    clock.sleep_for(seconds(30));  // returns at once
    EXPECT_EQ(clock.steady_now() - s0, seconds(30));
    // Thirty seconds after 23:59:59 is the next day.
    EXPECT_EQ(t::utc_date(clock.now()), (t::Date{2025, 3, 8}));
    clock.set(at(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.now_ms(), 946684800000);
    // The wall clock has just gone back 25 years, and the steady time must not follow it.
    EXPECT_EQ(clock.steady_now() - s0, seconds(30));

    auto& real = t::system_clock();
    auto r0 = real.steady_now();
    real.sleep_for(milliseconds(2));
    // Only a lower bound is checked, since a busy machine may sleep longer.
    EXPECT_GE(real.steady_now() - r0, milliseconds(2));
    EXPECT_LT(std::abs(real.now_ms() - t::now_ms()), 1000);
}
