#include <gtest/gtest.h>

#include "core/http/client.hpp"

#include <optional>
#include <string>

#include "core/time/format.hpp"
#include "gateway/paths/attempt/failure_class.hpp"

namespace gw = vorn::gateway;
namespace ct = vorn::core::time;
using namespace std::chrono_literals;

namespace {

const ct::TimePoint kNow = *ct::parse_rfc3339("2025-03-07T08:00:00Z");

gw::FailureClass retry(std::chrono::nanoseconds d, gw::RetryReason r) { return gw::Retryable{d, r}; }
gw::FailureClass terminal(gw::NoticeKind k) { return gw::Terminal{k}; }

TEST(FailureClass, ClassificationTable) {
    using K = gw::NoticeKind;
    using R = gw::RetryReason;
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::optional<std::string> retry_after;
        bool has_key;
        bool free;
        gw::FailureClass want;
    };
    const Case cases[] = {
        {"401 keyed", 401, "", std::nullopt, true, false, terminal(K::Auth)},
        {"401 keyless", 401, "", std::nullopt, false, false, gw::Switch{}},
        {"403 free route", 403, "", std::nullopt, true, true, gw::Switch{}},
        {"404 free route", 404, "", std::nullopt, true, true, gw::Switch{}},
        {"404 plain", 404, "", std::nullopt, true, false, terminal(K::BadRequest)},
        {"302", 302, "", std::nullopt, true, false, terminal(K::UpstreamDown)},
        {"200 body", 200, "", std::nullopt, true, false, terminal(K::UpstreamDown)},
        {"600 plain", 600, "", std::nullopt, true, false, terminal(K::BadRequest)},
        {"600 free", 600, "", std::nullopt, true, true, gw::Switch{}},
        {"400 maximum context", 400, "This model's MAXIMUM Context length is 8192, you asked more", std::nullopt,
         true, false, terminal(K::ContextTooLong)},
        {"503 maximum context", 503, "Maximum Context exceeded", "5", true, false, terminal(K::ContextTooLong)},
        {"400 context_length", 400, R"({"error":{"code":"context_length_exceeded"}})", std::nullopt, true, false,
         terminal(K::ContextTooLong)},
        {"400 too many tokens", 400, "Too Many Tokens", std::nullopt, true, false, terminal(K::ContextTooLong)},
        {"max_tokens and context", 400, "max_tokens too large for context", std::nullopt, true, false,
         terminal(K::ContextTooLong)},
        {"max_tokens alone", 400, "max_tokens must be at most 4096", std::nullopt, true, false,
         terminal(K::BadRequest)},
        {"429 header 7", 429, "", "7", true, false, retry(7s, R::Quota)},
        {"429 header 0.5", 429, "", "0.5", true, false, retry(500ms, R::Quota)},
        {"429 header -3", 429, "", "-3", true, false, retry(5s, R::Quota)},
        {"429 header 1e30", 429, "", "1e30", true, false, retry(5s, R::Quota)},
        {"429 header inf", 429, "", "inf", true, false, retry(5s, R::Quota)},
        {"429 header blank", 429, R"({"retry_after":4})", "  ", true, false, retry(4s, R::Quota)},
        {"429 header -0", 429, "", "-0", true, false, retry(0s, R::Quota)},
        {"503 past date", 503, "", "Fri, 07 Mar 2025 07:59:00 GMT", true, false, retry(0s, R::Unavailable)},
        {"503 date ahead", 503, "", "Fri, 07 Mar 2025 08:01:30 GMT", true, false, retry(90s, R::Unavailable)},
        {"503 numeric zone", 503, "", "7 Mar 2025 09:01:30 +0100", true, false, retry(90s, R::Unavailable)},
        {"503 body error.retry_after", 503, R"({"error":{"retry_after":3.5}})", std::nullopt, true, false,
         retry(3500ms, R::Unavailable)},
        {"503 first pointer a string", 503, R"({"error":{"retry_after":"3"},"retry_after":9})", std::nullopt, true,
         false, retry(2s, R::Unavailable)},
        {"503 metadata", 503, R"({"error":{"metadata":{"retry_after":11}}})", std::nullopt, true, false,
         retry(11s, R::Unavailable)},
        {"503 negative body", 503, R"({"retry_after":-1})", std::nullopt, true, false, retry(2s, R::Unavailable)},
        {"502 word, no JSON", 502, "bad gateway", "soon", true, false, retry(2s, R::Unavailable)},
        {"408", 408, "", std::nullopt, true, false, retry(2s, R::Unavailable)},
        {"425", 425, "", "1", true, false, retry(1s, R::Unavailable)},
        {"504", 504, "", std::nullopt, true, false, retry(2s, R::Unavailable)},
        {"501 header ignored", 501, R"({"retry_after":9})", "30", true, false, retry(2s, R::Unavailable)},
        {"505 header ignored", 505, "", "30", true, false, retry(2s, R::Unavailable)},
        {"599", 599, "", "30", true, false, retry(2s, R::Unavailable)},
        {"402", 402, "", std::nullopt, true, false, terminal(K::BadRequest)},
        {"499", 499, "", std::nullopt, true, false, terminal(K::BadRequest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> ra;
        if (c.retry_after) ra = *c.retry_after;
        const auto got = gw::classify_upstream_failure(c.status, c.body, ra, c.has_key, c.free, kNow);
        EXPECT_EQ(gw::failure_debug_text(got), gw::failure_debug_text(c.want));
        EXPECT_EQ(got, c.want);
    }
}

TEST(FailureClass, DebugTexts) {
    using R = gw::RetryReason;
    EXPECT_EQ(gw::failure_debug_text(gw::Switch{}), "Switch");
    EXPECT_EQ(gw::failure_debug_text(terminal(gw::NoticeKind::ContextTooLong)), "Terminal(ContextTooLong)");
    EXPECT_EQ(gw::failure_debug_text(retry(2s, R::Unavailable)), "Retryable { retry_after: 2s, reason: Unavailable }");
    EXPECT_EQ(gw::failure_debug_text(retry(1500ms, R::Quota)), "Retryable { retry_after: 1.5s, reason: Quota }");
    EXPECT_EQ(gw::failure_debug_text(retry(250ms, R::Quota)), "Retryable { retry_after: 250ms, reason: Quota }");
}

TEST(FailureClass, TransportFailuresOfEveryKindAreRetryableForTwoSeconds) {
    for (auto kind : {vorn::core::http::ErrorKind::Timeout, vorn::core::http::ErrorKind::Connect, vorn::core::http::ErrorKind::Tls,
                      vorn::core::http::ErrorKind::Body, vorn::core::http::ErrorKind::Other})
        EXPECT_EQ(gw::classify_transport_failure(kind), retry(2s, gw::RetryReason::Unavailable));
}

TEST(FailureClass, RetryAfterHeaderMustBeVisibleAscii) {
    EXPECT_EQ(gw::usable_retry_after(std::string_view("7")), std::optional<std::string_view>("7"));
    EXPECT_EQ(gw::usable_retry_after(std::string_view("\t7")), std::optional<std::string_view>("\t7"));
    EXPECT_EQ(gw::usable_retry_after(std::string_view("7\x01")), std::nullopt);
    EXPECT_EQ(gw::usable_retry_after(std::string_view("\xC3\xA9")), std::nullopt);
    EXPECT_EQ(gw::usable_retry_after(std::nullopt), std::nullopt);
}

}  // namespace
