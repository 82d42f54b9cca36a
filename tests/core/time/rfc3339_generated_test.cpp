// RFC 3339 texts of generated times against the C library's calendar (gmtime_r): the date and
// clock fields, the fraction as long as it needs to be (Auto) or as asked, and both offsets.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "core/time/format.hpp"

namespace t = vorn::core::time;

namespace {

std::string expected_text(long long secs, long long ns, t::Fraction fraction, t::Offset offset) {
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    EXPECT_NE(::gmtime_r(&tt, &tm), nullptr);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (fraction == t::Fraction::Auto) {
        if (ns == 0) fraction = t::Fraction::None;
        else if (ns % 1'000'000 == 0) fraction = t::Fraction::Millis;
        else if (ns % 1'000 == 0) fraction = t::Fraction::Micros;
        else fraction = t::Fraction::Nanos;
    }
    switch (fraction) {
        case t::Fraction::Millis: std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000); out += buf; break;
        case t::Fraction::Micros: std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000); out += buf; break;
        case t::Fraction::Nanos: std::snprintf(buf, sizeof buf, ".%09lld", ns); out += buf; break;
        default: break;
    }
    out += offset == t::Offset::Z ? "Z" : "+00:00";
    return out;
}

}  // namespace

TEST(TimeFormat, GeneratedTimesMatchTheCalendarOfTheCLibrary) {
    std::mt19937_64 rng(3339);
    // Every second a time of nanoseconds holds (years 1678 to 2262), on either side of 1970.
    const long long first = -9'223'372'035LL;
    const long long last = 9'223'372'035LL;
    const t::Fraction fractions[] = {t::Fraction::Auto, t::Fraction::None, t::Fraction::Millis, t::Fraction::Micros,
                                     t::Fraction::Nanos};
    for (int round = 0; round < 20000; ++round) {
        const long long secs = first + static_cast<long long>(rng() % static_cast<unsigned long long>(last - first + 1));
        long long ns = static_cast<long long>(rng() % 1'000'000'000ULL);
        // Whole seconds, milliseconds and microseconds come up often in stamps.
        switch (rng() % 4) {
            case 0: ns = 0; break;
            case 1: ns -= ns % 1'000'000; break;
            case 2: ns -= ns % 1'000; break;
            default: break;
        }
        const t::Fraction fraction = fractions[rng() % 5];
        const t::Offset offset = rng() % 2 ? t::Offset::Z : t::Offset::PlusZero;
        const t::TimePoint at{std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)};
        std::string appended = "before:";
        t::append_rfc3339(appended, at, fraction, offset);
        const std::string want = expected_text(secs, ns, fraction, offset);
        ASSERT_EQ(appended, "before:" + want) << "seconds " << secs << " ns " << ns;
        ASSERT_EQ(t::format_rfc3339(at, fraction, offset), want);
    }
}
