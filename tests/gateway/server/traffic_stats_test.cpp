/*
 * Checks how requests and tokens add up to the traffic view, how a client gets its label, and how
 * the view is written and read as JSON. Small helpers build a record and a clock from fixed times,
 * so the results do not depend on when the tests run. Records go into a TrafficStats object, and a
 * view is then taken for a chosen moment, which decides the minute buckets it shows. The day is
 * passed beside the instant and is what resets the daily counters.
 */
#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/traffic_stats_schema.hpp"

namespace gw = vorn::gateway;
namespace rec = vorn::core::record;

namespace {

// The text is parsed and dereferenced without a check, so it must be a valid UTC time. The day is
// not derived from it, and a test that crosses midnight has to pass both.
gw::TrafficClock at(const char* utc, const char* day = "2025-03-10") {
    return gw::TrafficClock{*rec::parse_utc(utc), day};
}

gw::TrafficRecord request(std::string client, std::string provider, bool ok, std::optional<std::uint64_t> ms = 10) {
    return gw::TrafficRecord{std::move(client), std::move(provider), "m", "/v1/chat/completions", ms, ok, std::nullopt};
}

// Up to 48 characters are kept as they are; the 49th causes a cut at 48 and an added ellipsis. The
// ideographic space ends a word just like an ordinary one, and leading white space is skipped.
TEST(ClientLabel, FirstWordOfTheUserAgent) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"claude-cli/1.0.3 (external, cli)", "claude-cli/1.0.3"},
        {"   ", "本地客户端"},
        {"", "本地客户端"},
        {std::string(48, 'a'), std::string(48, 'a')},
        {std::string(49, 'a'), std::string(48, 'a') + "…"},
        {"\tcodex\u3000next", "codex"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::client_label(c.in), c.out) << c.in;

    // A name given explicitly is also cut at 48 characters, but without the ellipsis. A blank name
    // falls back to the first word of the User-Agent, and a control character in the User-Agent
    // leads to the default label.
    EXPECT_EQ(gw::request_client_label(std::string_view(std::string(60, 'x')), "ua"), std::string(48, 'x'));
    EXPECT_EQ(gw::request_client_label(std::string_view("   "), "OpenAI/Python 1.0"), "OpenAI/Python");
    EXPECT_EQ(gw::request_client_label(std::nullopt, "bad\x01ua"), "本地客户端");
}

TEST(TrafficStats, NamedClientKeepsItsLabel) {
    gw::TrafficStats stats;
    auto named = request("OpenAI/Python 1.0", "p", true);
    named.label = "me";
    // Both requests carry the same User-Agent, yet the one with its own label counts as a separate
    // client. The later request, one second on, is listed first.
    stats.record_request(named, at("2025-03-10T10:00:00Z"));
    stats.record_request(request("OpenAI/Python 1.0", "p", true), at("2025-03-10T10:00:01Z"));
    auto v = stats.view(*rec::parse_utc("2025-03-10T10:00:02Z"), 0);
    ASSERT_EQ(v.recent_clients.size(), 2u);
    EXPECT_EQ(v.recent_clients[0].label, "OpenAI/Python");
    EXPECT_EQ(v.recent_clients[1].label, "me");
}

TEST(RequestId, SequenceMakesIdsDistinct) {
    auto a = gw::new_request_id();
    auto b = gw::new_request_id();
    EXPECT_NE(a, b);
    EXPECT_NE(a.find('-'), std::string::npos);
}

TEST(TrafficStats, FreshViewIsEmptyWithSixtyBuckets) {
    gw::TrafficStats stats;
    auto v = stats.view(*rec::parse_utc("2025-03-10T10:00:00Z"), 0);
    EXPECT_EQ(v.hourly_buckets.size(), 60u);
    // Comparing the start and the end of the text pins the field order. With no requests the fail
    // rate must be written as 0.0, without a division by zero.
    EXPECT_EQ(rec::write_json(v).rfind(
                  R"({"total_requests":0,"today_requests":0,"success_count":0,"failed_count":0,"avg_latency_ms":0,"fail_rate_percent":0.0,"active_clients":0,"total_input_tokens":0,"tot)",
                  0),
              0u);
    EXPECT_NE(rec::write_json(v).find(R"("recent_clients":[],"recent_channels":[],"active_requests":0})"),
              std::string::npos);
}

TEST(TrafficStats, CountsBucketsLatencyAndFailRate) {
    gw::TrafficStats stats;
    stats.record_request(request("a", "p", true, 30), at("2025-03-10T10:00:05Z"));
    stats.record_request(request("a", "p", false, 10), at("2025-03-10T10:01:05Z"));
    stats.record_request(request("b", "网关", false, std::nullopt), at("2025-03-10T10:01:10Z"));
    auto v = stats.view(*rec::parse_utc("2025-03-10T10:01:30Z"), 2);
    EXPECT_EQ(v.total_requests, 3u);
    EXPECT_EQ(v.failed_count, 2u);
    EXPECT_EQ(v.avg_latency_ms, 20u);  // the denied request has no latency
    // Each bucket covers one minute and the last one holds the minute of the view. Seen from
    // 10:01:30, the request of 10:00:05 is in bucket 58 and the two of 10:01 are in bucket 59.
    EXPECT_EQ(v.hourly_buckets[58].success, 1u);
    EXPECT_EQ(v.hourly_buckets[59].failed, 2u);
    // The number of active requests is not counted by the statistics; it is the 2 handed to view.
    EXPECT_EQ(v.active_requests, 2u);
    EXPECT_EQ(v.recent_clients.front().label, "b");

    gw::TrafficStats third;
    third.record_request(request("a", "p", false), at("2025-03-10T10:00:00Z"));
    third.record_request(request("a", "p", true), at("2025-03-10T10:00:00Z"));
    third.record_request(request("a", "p", true), at("2025-03-10T10:00:00Z"));
    auto text = rec::write_json(third.view(*rec::parse_utc("2025-03-10T10:00:00Z"), 0));
    // One failure in three requests gives 33.333332, the single-precision value. Computing in
    // double would change the text that clients read.
    EXPECT_NE(text.find(R"("fail_rate_percent":33.333332)"), std::string::npos) << text;
}

TEST(TrafficStats, OldBucketsDropAndDayRollsOver) {
    gw::TrafficStats stats;
    stats.record_request(request("a", "p", true), at("2025-03-10T10:00:00Z", "2025-03-10"));
    stats.record_request(request("a", "p", true), at("2025-03-10T11:03:00Z", "2025-03-10"));
    // The two requests lie 63 minutes apart, beyond the 60 minutes shown, so recording the second
    // drops the bucket of the first.
    EXPECT_EQ(stats.bucket_count(), 1u);
    stats.record_tokens(5, 7, std::string("a"), std::string("p"), at("2025-03-11T00:00:01Z", "2025-03-11"));
    auto v = stats.view(*rec::parse_utc("2025-03-11T00:00:02Z"), 0);
    // The tokens arrive under a new day and reset the daily counters before they are added: no
    // requests today but 5 input tokens. The overall total of 2 requests is kept.
    EXPECT_EQ(v.today_requests, 0u);
    EXPECT_EQ(v.today_input_tokens, 5u);
    EXPECT_EQ(v.total_requests, 2u);
    EXPECT_EQ(v.recent_clients.front().input_tokens, 5u);

    // Zero tokens touch nothing, not even the day.
    stats.record_tokens(0, 0, std::nullopt, std::nullopt, at("2025-03-12T00:00:01Z", "2025-03-12"));
    EXPECT_EQ(stats.day(), "2025-03-11");
}

TEST(TrafficStats, ChannelsAndClientLimits) {
    gw::TrafficStats stats;
    // A blank provider name is counted under the label for an unknown channel. Other names are not
    // trimmed, so "a" and " a " remain two channels.
    stats.record_request(request("x", "  ", true), at("2025-03-10T10:00:00Z"));
    stats.record_request(request("x", "a", true), at("2025-03-10T10:00:00Z"));
    stats.record_request(request("x", " a ", true), at("2025-03-10T10:00:00Z"));
    auto v = stats.view(*rec::parse_utc("2025-03-10T10:00:00Z"), 0);
    ASSERT_EQ(v.recent_channels.size(), 3u);
    EXPECT_EQ(v.recent_channels[2].provider_name, "未知通道");  // map order: " a " < "a" < "未知通道"

    // Tokens under a new channel label create it with no requests; unknown client labels only
    // change the totals.
    stats.record_tokens(1, 1, std::string("nobody"), std::string("fresh"), at("2025-03-10T10:00:01Z"));
    v = stats.view(*rec::parse_utc("2025-03-10T10:00:01Z"), 0);
    EXPECT_EQ(v.recent_channels.size(), 4u);
    EXPECT_EQ(v.active_clients, 1u);

    gw::TrafficStats many;
    for (int i = 0; i < 33; ++i) {
        // The leading zero keeps the seconds at two digits, as the time format needs. Each request
        // is a second later than the last, which leaves no ties in the order.
        std::string t = "2025-03-10T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
        many.record_request(request("c" + std::to_string(i), "p" + std::to_string(i), true), at(t.c_str()));
    }
    v = many.view(*rec::parse_utc("2025-03-10T10:00:40Z"), 0);
    // From 33 different clients and channels, the client count stops at 32 and the stored channels
    // at 24. The view lists fewer still: 8 clients and 12 channels, newest first.
    EXPECT_EQ(v.active_clients, 32u);
    EXPECT_EQ(v.recent_clients.size(), 8u);
    EXPECT_EQ(v.recent_clients.front().label, "c32");
    EXPECT_EQ(v.recent_channels.size(), 12u);
    EXPECT_EQ(many.channel_count(), 24u);
}

TEST(TrafficView, ReadsBackWithDefaultsAndRules) {
    gw::TrafficStats stats;
    stats.record_request(request("a", "p", true), at("2024-05-01T12:00:00.5Z"));
    std::string text = rec::write_json(stats.view(*rec::parse_utc("2024-05-01T12:00:01Z"), 0));
    // Half a second goes in as .5 and is written with three digits, as .500.
    EXPECT_NE(text.find(R"("last_at":"2024-05-01T12:00:00.500Z")"), std::string::npos);
    auto back = rec::read_json<gw::TrafficView>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(rec::write_json(*back), text);

    auto v = rec::to_value(*back);
    v.erase("active_requests");
    EXPECT_TRUE(rec::from_value<gw::TrafficView>(v).has_value());
    v.erase("recent_channels");
    // active_requests is still missing at this point, but it has a default, so the error names
    // only the required field.
    EXPECT_EQ(rec::from_value<gw::TrafficView>(v).error().message, "missing field `recent_channels`");
    auto w = rec::to_value(*back);
    // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned field can hold. It must
    // be refused and not wrap round to 0.
    w.set("active_clients", 4294967296ull);
    EXPECT_FALSE(rec::from_value<gw::TrafficView>(w).has_value());
    EXPECT_FALSE(rec::read_json<gw::TrafficView>(text + "x").has_value());
}

}  // namespace
