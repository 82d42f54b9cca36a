#include "gateway/paths/attempt/failure_class.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/parse.hpp"
#include "core/text/text.hpp"
#include "core/time/format.hpp"

namespace vorn::gateway {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Seconds as a duration; values beyond what the duration type holds (about 292 years) stay at
// its largest value, which every caller caps long before.
nanoseconds seconds_duration(double secs) {
    const double ns = secs * 1e9;
    if (ns >= static_cast<double>(std::numeric_limits<nanoseconds::rep>::max())) return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(std::llround(ns)));
}

// A usable count of seconds: finite, not below zero, below 2^64.
bool usable_seconds(double v) { return std::isfinite(v) && v >= 0.0 && v < 18446744073709551616.0; }

std::optional<double> read_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// ---- RFC 2822 date and time -------------------------------------------------------------

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    bool at_end() const { return i >= s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    // 1..max digits.
    std::optional<int> number(std::size_t min_digits, std::size_t max_digits, std::size_t* count = nullptr) {
        std::size_t start = i;
        int v = 0;
        while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        if (i - start < min_digits) { i = start; return std::nullopt; }
        if (count) *count = i - start;
        return v;
    }
    std::string_view word() {
        std::size_t start = i;
        while (i < s.size() && is_ascii_letter(s[i])) ++i;
        return s.substr(start, i - start);
    }
};

constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> day_names = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::optional<int> zone_minutes(std::string_view name) {
    const std::string z = core::text::ascii_lower(name);
    if (z == "ut" || z == "utc" || z == "gmt" || z == "z") return 0;
    if (z == "edt") return -4 * 60;
    if (z == "est" || z == "cdt") return -5 * 60;
    if (z == "cst" || z == "mdt") return -6 * 60;
    if (z == "mst" || z == "pdt") return -7 * 60;
    if (z == "pst") return -8 * 60;
    return std::nullopt;
}

std::optional<core::time::TimePoint> parse_rfc2822(std::string_view text) {
    Cursor c{text};
    c.skip_space();
    // Optional day of the week and comma.
    {
        std::size_t save = c.i;
        std::string_view w = c.word();
        if (!w.empty()) {
            bool known = false;
            for (auto d : day_names) known = known || core::text::ascii_iequals(w, d);
            c.skip_space();
            if (!known || !c.eat(',')) return std::nullopt;
        } else {
            c.i = save;
        }
    }
    c.skip_space();
    auto day = c.number(1, 2);
    if (!day) return std::nullopt;
    c.skip_space();
    std::string_view mon = c.word();
    unsigned month = 0;
    for (std::size_t k = 0; k < month_names.size(); ++k)
        if (core::text::ascii_iequals(mon, month_names[k])) month = static_cast<unsigned>(k + 1);
    if (month == 0) return std::nullopt;
    c.skip_space();
    std::size_t year_digits = 0;
    auto year = c.number(2, 4, &year_digits);
    if (!year) return std::nullopt;
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3) *year += 1900;
    c.skip_space();
    auto hour = c.number(2, 2);
    if (!hour || !c.eat(':')) return std::nullopt;
    auto minute = c.number(2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (c.eat(':')) {
        auto sec = c.number(2, 2);
        if (!sec) return std::nullopt;
        second = *sec;
    }
    c.skip_space();
    int offset = 0;
    if (c.eat('+') || (c.i < text.size() && text[c.i] == '-')) {
        bool negative = false;
        if (c.i < text.size() && text[c.i] == '-') { negative = true; ++c.i; }
        std::size_t digits = 0;
        auto hhmm = c.number(4, 4, &digits);
        if (!hhmm || *hhmm % 100 >= 60) return std::nullopt;
        offset = (*hhmm / 100) * 60 + *hhmm % 100;
        if (negative) offset = -offset;
    } else {
        auto z = zone_minutes(c.word());
        if (!z) return std::nullopt;
        offset = *z;
    }
    c.skip_space();
    if (!c.at_end()) return std::nullopt;
    if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;

    const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) return std::nullopt;
    const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                       std::chrono::seconds(second);
    return core::time::TimePoint(local - std::chrono::minutes(offset));
}

std::optional<nanoseconds> body_retry_after(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return std::nullopt;
    for (std::string_view pointer : {"/error/retry_after", "/retry_after", "/error/metadata/retry_after"}) {
        const core::json::Value* v = parsed->pointer(pointer);
        if (!v) continue;
        const core::json::Number* n = v->if_number();
        if (!n) return std::nullopt;
        const double secs = n->as_double();
        if (!usable_seconds(secs)) return std::nullopt;
        return seconds_duration(secs);
    }
    return std::nullopt;
}

}  // namespace

std::string_view retry_reason_name(RetryReason reason) {
    return reason == RetryReason::Quota ? "Quota" : "Unavailable";
}

std::string failure_debug_text(const FailureClass& failure) {
    if (std::holds_alternative<Switch>(failure)) return "Switch";
    if (const auto* t = std::get_if<Terminal>(&failure)) return "Terminal(" + std::string(notice_kind_name(t->kind)) + ")";
    const auto& r = std::get<Retryable>(failure);
    return "Retryable { retry_after: " + core::time::format_duration(r.retry_after) +
           ", reason: " + std::string(retry_reason_name(r.reason)) + " }";
}

std::optional<std::string_view> usable_retry_after(std::optional<std::string_view> header_value) {
    if (!header_value) return std::nullopt;
    for (unsigned char c : *header_value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return header_value;
}

nanoseconds retry_after_from_response(std::optional<std::string_view> retry_after, std::string_view body,
                                      std::uint64_t default_secs, core::time::TimePoint now) {
    if (retry_after) {
        const std::string_view value = core::text::trim(*retry_after);
        if (!value.empty()) {
            bool has_letter = false;
            for (char c : value) has_letter = has_letter || is_ascii_letter(c);
            if (!has_letter) {
                if (auto secs = read_decimal(value); secs && usable_seconds(*secs)) return seconds_duration(*secs);
            } else if (auto at = parse_rfc2822(value)) {
                const auto diff = *at - now;
                if (std::chrono::duration_cast<std::chrono::milliseconds>(diff).count() <= 0) return 0ns;
                return std::chrono::duration_cast<nanoseconds>(diff);
            }
        }
    }
    if (auto from_body = body_retry_after(body)) return *from_body;
    return seconds_duration(static_cast<double>(default_secs));
}

FailureClass classify_upstream_failure(std::uint16_t status, std::string_view body,
                                       std::optional<std::string_view> retry_after, bool has_key, bool is_free_route,
                                       core::time::TimePoint now) {
    {
        const std::string lower = core::text::to_lower(body);
        if (contains(lower, "context_length") || contains(lower, "context length") ||
            contains(lower, "maximum context") || contains(lower, "too many tokens") ||
            (contains(lower, "max_tokens") && contains(lower, "context")))
            return Terminal{NoticeKind::ContextTooLong};
    }
    if (status < 400) return Terminal{NoticeKind::UpstreamDown};
    switch (status) {
        case 401:
        case 403:
            if (is_free_route || !has_key) return Switch{};
            return Terminal{NoticeKind::Auth};
        case 408:
        case 425:
        case 500:
        case 502:
        case 503:
        case 504:
            return Retryable{retry_after_from_response(retry_after, body, 2, now), RetryReason::Unavailable};
        case 429:
            return Retryable{retry_after_from_response(retry_after, body, 5, now), RetryReason::Quota};
        default:
            break;
    }
    if (status == 501 || (status >= 505 && status <= 599)) return Retryable{2s, RetryReason::Unavailable};
    if (is_free_route) return Switch{};
    return Terminal{NoticeKind::BadRequest};
}

FailureClass classify_transport_failure(core::http::ErrorKind) { return Retryable{2s, RetryReason::Unavailable}; }

}  // namespace vorn::gateway
