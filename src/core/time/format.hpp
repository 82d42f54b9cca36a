#pragma once
// Calendar dates and the time texts the program reads and writes.

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"

namespace vorn::core::time {

struct Date {
    int year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31

    auto operator<=>(const Date&) const = default;

    // "YYYY-MM-DD".
    std::string to_string() const;
    // Exactly "YYYY-MM-DD" (four, two and two digits) naming a real calendar day.
    static std::optional<Date> parse(std::string_view text);

    std::chrono::sys_days to_days() const;
    static Date from_days(std::chrono::sys_days d);
    Date plus_days(long long n) const;
};

Date utc_date(TimePoint t);
Date local_date(TimePoint t);

enum class Fraction {
    Auto,    // none when zero, else 3, 6 or 9 digits, the fewest that show the time exactly
    None,
    Millis,  // 3 digits
    Micros,  // 6 digits
    Nanos,   // 9 digits
};
enum class Offset {
    Z,         // "…Z"
    PlusZero,  // "…+00:00"
};

// RFC 3339 text of a UTC instant: "2025-03-07T08:09:10.123Z" and the like.
std::string format_rfc3339(TimePoint t, Fraction fraction = Fraction::Auto, Offset offset = Offset::Z);
// The same text appended to `out`.
void append_rfc3339(std::string& out, TimePoint t, Fraction fraction = Fraction::Auto, Offset offset = Offset::Z);

// RFC 3339 with any offset ("Z", "z", "+hh:mm", "-hh:mm"); "T", "t" or a space between date
// and time; any number of fraction digits (beyond nine ignored). Gives the UTC instant.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// An HTTP date in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT") or one of the
// obsolete forms (RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994").
// A two-digit year more than 50 years ahead of `now` is taken from the century before.
std::optional<TimePoint> parse_http_date(std::string_view text, TimePoint now = time::now());

// A short duration text in the largest of the units s, ms, µs and ns in which it is at least 1,
// as a decimal number without trailing zeros: "2s", "1.5s", "250ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vorn::core::time
