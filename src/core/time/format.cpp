/*
 * Turns instants and durations into text, and date and time texts back into values. The parsers
 * check that a text is long enough before they read its fixed positions, collect plain integers
 * through digits and clock_time, and leave the calendar and clock ranges to valid_ymd and
 * make_time. A text that fails at any step gives nullopt, not a partly filled value. Dates are
 * counted in UTC except in local_date, which asks the system for local time.
 */
#include "core/time/format.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>

namespace vorn::core::time {

using namespace std::chrono;

namespace {

// Reads exactly n ASCII digits at pos and takes no sign or space. The bounds are checked first, so
// a caller may ask for digits past the end and get false. `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// The month and the lower bound of the day are checked while still signed, before the casts to
// unsigned. ok() then knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
bool valid_ymd(int y, int m, int d) {
    if (m < 1 || m > 12 || d < 1) return false;
    return year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))).ok();
}

// The fields come from digits and so are not negative; only their upper bounds are checked here.
// Second 60 is let through for leap seconds and simply added, so 23:59:60 becomes 00:00:00 of the
// next day.
std::optional<TimePoint> make_time(int y, int mo, int d, int h, int mi, int s, long long ns = 0) {
    if (!valid_ymd(y, mo, d) || h > 23 || mi > 59 || s > 60) return std::nullopt;
    sys_days days_{year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)))};
    return TimePoint(days_) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// Gives 1 to 12, or 0 for no month, so callers can assign the result and test it in one condition.
// Letter case is ignored.
int month_index(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return 0;
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == lower) return static_cast<int>(i) + 1;
    return 0;
}

// Checks only that the word names some day of the week; it is not compared with the date that
// follows it.
bool is_day_name(std::string_view name, bool long_form) {
    static constexpr std::array<std::string_view, 7> shorts = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::array<std::string_view, 7> longs = {"monday", "tuesday", "wednesday", "thursday",
                                                              "friday", "saturday", "sunday"};
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < 7; ++i)
        if ((long_form ? longs[i] : shorts[i]) == lower) return true;
    return false;
}

// "HH:MM:SS" at pos.
bool clock_time(std::string_view s, std::size_t pos, int& h, int& m, int& sec) {
    // The length test comes first because the colons are read by index. Ranges are not checked
    // here: "99:99:99" passes and is refused later by make_time.
    return pos + 8 <= s.size() && digits(s, pos, 2, h) && s[pos + 2] == ':' && digits(s, pos + 3, 2, m) &&
           s[pos + 5] == ':' && digits(s, pos + 6, 2, sec);
}

}  // namespace

std::string Date::to_string() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

std::optional<Date> Date::parse(std::string_view t) {
    int y, m, d;
    // The size test must stay first, since the dashes at 4 and 7 are read without further checks.
    if (t.size() != 10 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, m) || t[7] != '-' ||
        !digits(t, 8, 2, d) || !valid_ymd(y, m, d))
        return std::nullopt;
    return Date{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

sys_days Date::to_days() const { return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))); }

Date Date::from_days(sys_days d) {
    year_month_day ymd(d);
    return Date{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Going through a day count carries over month ends and leap days: 2024-02-28 plus 2 is
// 2024-03-01. A negative n goes back.
Date Date::plus_days(long long n) const { return from_days(to_days() + days(n)); }

Date utc_date(TimePoint t) { return Date::from_days(floor<days>(t)); }

Date local_date(TimePoint t) {
    // floor, unlike a plain cast, rounds times before 1970 down to the earlier second, so they
    // keep their own day.
    std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    // localtime_r fills the caller's tm rather than a shared one, so threads do not disturb each
    // other. If it fails, the UTC date stands in.
    if (!localtime_r(&secs, &tm)) return utc_date(t);
    return Date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::string format_rfc3339(TimePoint t, Fraction fraction, Offset offset) {
    std::string out;
    // The longest text with a four-digit year is 35 characters: 19 for date and time, 10 for the
    // fraction, 6 for the offset.
    out.reserve(36);
    append_rfc3339(out, t, fraction, offset);
    return out;
}

void append_rfc3339(std::string& out, TimePoint t, Fraction fraction, Offset offset) {
    // Rounding down to the day keeps in_day at zero or more even before 1970, which the digit
    // writing below relies on.
    auto day_start = floor<days>(t);
    year_month_day ymd(day_start);
    auto in_day = t - day_start;
    auto secs = duration_cast<seconds>(in_day);
    long long ns = (in_day - secs).count();
    long long s = secs.count();
    const int year = static_cast<int>(ymd.year());
    // Every log line and count stamp formats a time: the text is put together in a buffer and
    // appended once, its digits written here, not through fmt.
    char buf[64];
    char* p = buf;
    // Hides the reading function of the same name. It fills the field from its right end, so 7 in
    // width 2 gives "07", and then moves p past it. Higher digits that do not fit the width are
    // dropped, so the value must fit.
    auto digits = [&p](long long v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
    };
    if (year >= 0 && year <= 9999) {
        digits(year, 4);
    } else {
        const std::string y = fmt::format("{:04}", year);
        std::memcpy(p, y.data(), y.size());
        p += y.size();
    }
    *p++ = '-';
    digits(static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    digits(static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    digits(s / 3600, 2);
    *p++ = ':';
    digits((s / 60) % 60, 2);
    *p++ = ':';
    digits(s % 60, 2);
    // Auto is settled into a fixed precision before the switch: 120'000'000 ns is whole
    // milliseconds and gives ".120", 123'456'000 ns gives ".123456".
    if (fraction == Fraction::Auto) {
        if (ns == 0) fraction = Fraction::None;
        else if (ns % 1'000'000 == 0) fraction = Fraction::Millis;
        else if (ns % 1'000 == 0) fraction = Fraction::Micros;
        else fraction = Fraction::Nanos;
    }
    // A fixed precision cuts off and does not round: 1'999'999 ns as Millis is ".001".
    switch (fraction) {
        case Fraction::Millis: *p++ = '.'; digits(ns / 1'000'000, 3); break;
        case Fraction::Micros: *p++ = '.'; digits(ns / 1'000, 6); break;
        case Fraction::Nanos: *p++ = '.'; digits(ns, 9); break;
        default: break;
    }
    if (offset == Offset::Z) {
        *p++ = 'Z';
    } else {
        std::memcpy(p, "+00:00", 6);
        p += 6;
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

std::optional<TimePoint> parse_rfc3339(std::string_view t) {
    int y, mo, d, h, mi, s;
    // Twenty characters is the shortest form, ending in "Z". This guarantees that the fixed
    // positions read below exist.
    if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d))
        return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    if (!clock_time(t, 11, h, mi, s)) return std::nullopt;
    std::size_t pos = 19;
    long long ns = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first fraction digit is worth 100'000'000 ns, so ".5" gives 500'000'000. After nine
        // digits the scale has become 0, and further digits are read over but add nothing.
        long long scale = 100'000'000;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            ns += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The offset is required: a text that ends after its seconds or fraction is refused.
    if (pos >= t.size()) return std::nullopt;
    long long offset_min = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        int oh, om;
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The sign is read before pos moves past the offset. The offset is how far local time is
        // ahead of UTC, so it is subtracted at the end: 10:00+02:00 is 120 minutes and gives 08:00
        // UTC.
        offset_min = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (pos != t.size()) return std::nullopt;
    auto local = make_time(y, mo, d, h, mi, s, ns);
    if (!local) return std::nullopt;
    return *local - minutes(offset_min);
}

// The length and the place of the first comma or space choose the form. Once a form is chosen, a
// mismatch fails at once and the other forms are not tried.
std::optional<TimePoint> parse_http_date(std::string_view t, TimePoint now_) {
    int d, y, h, mi, s, mo;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (t.size() == 29 && t[3] == ',') {
        if (!is_day_name(t.substr(0, 3), false) || t[4] != ' ' || !digits(t, 5, 2, d) || t[7] != ' ' ||
            !(mo = month_index(t.substr(8, 3))) || t[11] != ' ' || !digits(t, 12, 4, y) || t[16] != ' ' ||
            !clock_time(t, 17, h, mi, s) || t.substr(25) != " GMT")
            return std::nullopt;
        return make_time(y, mo, d, h, mi, s);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (auto comma = t.find(','); comma != std::string_view::npos && comma > 3) {
        std::size_t p = comma + 1;
        // The length is tested before any index after the comma is used: 23 characters must follow
        // it, from the space to "GMT".
        if (!is_day_name(t.substr(0, comma), true) || t.size() != p + 23 || t[p] != ' ' ||
            !digits(t, p + 1, 2, d) || t[p + 3] != '-' || !(mo = month_index(t.substr(p + 4, 3))) ||
            t[p + 7] != '-' || !digits(t, p + 8, 2, y) || t[p + 10] != ' ' || !clock_time(t, p + 11, h, mi, s) ||
            t.substr(p + 19) != " GMT")
            return std::nullopt;
        int this_year = utc_date(now_).year;
        // The two digits are first put in the current century. With 2025 as this year, 94 gives
        // 2094, which is past 2075 and becomes 1994, while 30 stays 2030.
        int full = (this_year / 100) * 100 + y;
        if (full > this_year + 50) full -= 100;
        return make_time(full, mo, d, h, mi, s);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (t.size() == 24 && t[3] == ' ') {
        if (!is_day_name(t.substr(0, 3), false) || !(mo = month_index(t.substr(4, 3))) || t[7] != ' ')
            return std::nullopt;
        // asctime pads a one-digit day with a space, so the day is either one digit at 9 or two
        // digits at 8.
        if (t[8] == ' ') {
            if (!digits(t, 9, 1, d)) return std::nullopt;
        } else if (!digits(t, 8, 2, d)) {
            return std::nullopt;
        }
        if (t[10] != ' ' || !clock_time(t, 11, h, mi, s) || t[19] != ' ' || !digits(t, 20, 4, y))
            return std::nullopt;
        return make_time(y, mo, d, h, mi, s);
    }
    return std::nullopt;
}

std::string format_duration(std::chrono::nanoseconds d) {
    // Negative durations are shown as zero, "0ns".
    long long total = d.count() < 0 ? 0 : d.count();
    long long unit;
    const char* suffix;
    if (total >= 1'000'000'000) { unit = 1'000'000'000; suffix = "s"; }
    else if (total >= 1'000'000) { unit = 1'000'000; suffix = "ms"; }
    else if (total >= 1'000) { unit = 1'000; suffix = "\xC2\xB5s"; }
    else { unit = 1; suffix = "ns"; }
    std::string out = std::to_string(total / unit);
    long long rest = total % unit;
    if (rest != 0) {
        int width = 0;
        // Counts the decimal places of the unit: 9 for s, 6 for ms, 3 for µs.
        for (long long u = unit; u > 1; u /= 10) ++width;
        // The zeros in front must be kept for the value to be right: 1'050'000 ns is 1 ms with
        // 50'000 left, padded to "050000" and trimmed to "1.05ms".
        std::string frac = fmt::format("{:0{}}", rest, width);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    return out + suffix;
}

}  // namespace vorn::core::time
