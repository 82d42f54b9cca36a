/*
 * Keeps running request, latency and token counts in memory and builds a snapshot of them on
 * demand. Each recording call takes a clock reading: its local date decides when the daily
 * counters restart, and its UTC time picks the minute bucket and stamps the client and channel
 * entries. Token counts arrive in a separate call and are joined to a request's entries only by
 * label. The statistics object takes no lock, so callers must keep recording and viewing from
 * overlapping.
 */
#include "gateway/server/traffic_stats.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/text/text.hpp"
#include "core/thread_memo.hpp"
#include "gateway/server/client_label.hpp"

namespace vorn::gateway {

namespace {

// Floors instead of truncating, so a partial minute belongs to the minute it started in: 179 s
// after the epoch gives 2.
std::int64_t unix_minute(UtcTime t) {
    using namespace std::chrono;
    return floor<minutes>(floor<seconds>(t)).time_since_epoch().count();
}

// Removes at most one entry per call, found by a linear scan. On equal times the entry first in
// key order goes.
template <class Map>
void drop_oldest(Map& map, std::size_t limit) {
    if (map.size() <= limit) return;
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->second.last_at < oldest->second.last_at) oldest = it;
    map.erase(oldest);
}

}  // namespace

TrafficClock TrafficClock::current() {
    TrafficClock c;
    c.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The local date of a second is worked out once per worker thread (the conversion takes the
    // C library's time-zone lock): the requests of the same second reuse it.
    struct DayOfSecond {
        // No current reading matches -1, so a fresh entry is filled before its text is used.
        std::time_t second = -1;
        char text[16] = {};
    };
    // The second of the reading above (no second clock read).
    const std::time_t t = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(c.now.time_since_epoch()).count());
    const DayOfSecond& day = core::ThreadMemo<DayOfSecond>::find_or_make(
        [&](const DayOfSecond& d) { return d.second == t; },
        [&](DayOfSecond& d) {
            std::tm local{};
            localtime_r(&t, &local);
            std::strftime(d.text, sizeof d.text, "%Y-%m-%d", &local);
            d.second = t;
        });
    // Copies the text into the result's own string, so the result doesn't depend on the memo entry
    // staying unchanged.
    c.local_day = day.text;
    return c;
}

// Any different date restarts the daily counters, an earlier one included. Recording calls run
// this before adding, so the first count of a new day lands in that day.
void TrafficStats::roll_day(const std::string& local_day) {
    if (local_day == day_) return;
    day_ = local_day;
    today_requests_ = 0;
    today_input_tokens_ = 0;
    today_output_tokens_ = 0;
}

void TrafficStats::record_request(const TrafficRecord& record, const TrafficClock& clock) {
    roll_day(clock.local_day);
    ++total_requests_;
    ++today_requests_;
    if (record.success) ++success_count_;
    else ++failed_count_;
    // Requests without a latency stay out of both sum and divisor: 100 ms, none and 200 ms average
    // 150, not 100.
    if (record.latency_ms) {
        latency_total_ms_ += *record.latency_ms;
        ++latency_count_;
    }

    std::int64_t m = unix_minute(clock.now);
    // Minutes m-62 to m survive the pruning below, a little more than the 60 that the view reads.
    // The bucket just updated is never pruned, since m is not below m-62.
    auto& bucket = buckets_by_minute_[m];
    if (record.success) ++bucket.success;
    else ++bucket.failed;
    // The map is ordered by minute: the old buckets are the ones at its start.
    while (!buckets_by_minute_.empty() && buckets_by_minute_.begin()->first < m - 62)
        buckets_by_minute_.erase(buckets_by_minute_.begin());

    // Declared outside the condition because `label` may refer to it for the rest of the function.
    std::string made_label;
    if (!record.label) made_label = client_label(record.client);
    const std::string& label = record.label ? *record.label : made_label;
    auto [cit, cnew] = clients_by_label_.try_emplace(label);
    ClientTraffic& client = cit->second;
    if (cnew) {
        client.label = label;
        client.last_at = clock.now;
    }
    ++client.request_count;
    if (!record.success) ++client.failed_count;
    client.provider_name = record.provider;
    client.model_name = record.model;
    client.last_path = record.path;
    client.last_at = clock.now;
    // Must come after `last_at` is set and after the last use of `client`, because the entry
    // erased can be the one just updated.
    drop_oldest(clients_by_label_, max_traffic_clients);

    static const std::string unknown_channel = "未知通道";
    // Trimming only tests for a blank name; the channel is keyed by the untrimmed text, so names
    // differing in outer spaces count separately.
    const std::string& channel_name = core::text::trim(record.provider).empty() ? unknown_channel : record.provider;
    auto [hit, hnew] = channels_by_name_.try_emplace(channel_name);
    ChannelTraffic& channel = hit->second;
    if (hnew) channel.provider_name = channel_name;
    ++channel.request_count;
    if (!record.success) ++channel.failed_count;
    channel.last_model = record.model;
    // Stamped before the eviction below; a new channel still holding the default time would look
    // like the oldest.
    channel.last_at = clock.now;
    drop_oldest(channels_by_name_, max_traffic_channels);
}

void TrafficStats::record_tokens(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                 const std::optional<std::string>& client_label,
                                 const std::optional<std::string>& channel_label, const TrafficClock& clock) {
    // A call with no tokens changes nothing: it neither rolls the day nor creates a channel.
    if (input_tokens == 0 && output_tokens == 0) return;
    roll_day(clock.local_day);
    total_input_tokens_ += input_tokens;
    today_input_tokens_ += input_tokens;
    total_output_tokens_ += output_tokens;
    today_output_tokens_ += output_tokens;
    if (client_label && !client_label->empty()) {
        // Looks up without inserting: tokens for a client already evicted or not yet recorded
        // still reach the totals, but no client entry.
        if (auto it = clients_by_label_.find(*client_label); it != clients_by_label_.end()) {
            it->second.input_tokens += input_tokens;
            it->second.output_tokens += output_tokens;
        }
    }
    if (channel_label && !channel_label->empty()) {
        // Unlike clients, a channel is created here if missing, with a request count of zero. An
        // existing channel keeps its `last_at`, so tokens alone don't make it look more recent.
        auto [it, inserted] = channels_by_name_.try_emplace(*channel_label);
        if (inserted) {
            it->second.provider_name = *channel_label;
            it->second.last_at = clock.now;
        }
        it->second.input_tokens += input_tokens;
        it->second.output_tokens += output_tokens;
    }
}

TrafficView TrafficStats::view(UtcTime now, std::uint64_t active_requests) const {
    TrafficView v;
    v.total_requests = total_requests_;
    v.today_requests = today_requests_;
    v.success_count = success_count_;
    v.failed_count = failed_count_;
    // Integer division drops the fraction, and the zero checks here and below cover a view taken
    // before anything was recorded. With 3 failures in 8 requests the rate is 37.5.
    v.avg_latency_ms = latency_count_ ? latency_total_ms_ / latency_count_ : 0;
    v.fail_rate_percent = total_requests_ ? static_cast<float>(failed_count_) * 100.0f / static_cast<float>(total_requests_)
                                          : 0.0f;
    v.active_clients = static_cast<std::uint32_t>(clients_by_label_.size());
    v.total_input_tokens = total_input_tokens_;
    v.total_output_tokens = total_output_tokens_;
    v.today_input_tokens = today_input_tokens_;
    v.today_output_tokens = today_output_tokens_;

    std::int64_t m = unix_minute(now);
    v.hourly_buckets.reserve(60);
    // Always yields 60 entries, oldest first, with zeros for minutes without requests. For m =
    // 1000 they run from 941 to 1000.
    for (std::int64_t i = 0; i < 60; ++i) {
        HourlyBucketView b;
        if (auto it = buckets_by_minute_.find(m - 59 + i); it != buckets_by_minute_.end()) {
            b.success = it->second.success;
            b.failed = it->second.failed;
        }
        v.hourly_buckets.push_back(b);
    }

    // Sorts pointers into the map to avoid copying every entry; they stay valid because nothing
    // changes the map during the view. Equal times keep label order.
    std::vector<const ClientTraffic*> clients;
    for (const auto& [_, c] : clients_by_label_) clients.push_back(&c);
    std::stable_sort(clients.begin(), clients.end(),
                     [](const ClientTraffic* a, const ClientTraffic* b) { return a->last_at > b->last_at; });
    for (std::size_t i = 0; i < clients.size() && i < 8; ++i) {
        const auto& c = *clients[i];
        v.recent_clients.push_back(ClientActivityView{c.label, c.provider_name, c.model_name, c.request_count,
                                                      c.failed_count, c.input_tokens, c.output_tokens, c.last_path,
                                                      c.last_at});
    }

    std::vector<const ChannelTraffic*> channels;
    for (const auto& [_, c] : channels_by_name_) channels.push_back(&c);
    // Ranks by request count, not by time, so a busy channel that has gone quiet can still take
    // one of the 12 places.
    std::stable_sort(channels.begin(), channels.end(), [](const ChannelTraffic* a, const ChannelTraffic* b) {
        return a->request_count > b->request_count;
    });
    for (std::size_t i = 0; i < channels.size() && i < 12; ++i) {
        const auto& c = *channels[i];
        v.recent_channels.push_back(ChannelActivityView{c.provider_name, c.request_count, c.failed_count,
                                                        c.input_tokens, c.output_tokens, c.last_model, c.last_at});
    }
    v.active_requests = active_requests;
    return v;
}

// Given a view's `recent_channels`, the lines run from the busiest channel down and cover only
// those listed there. A channel with 2 failures in 10 requests ends in "2/10".
std::vector<std::string> failing_channel_lines(const std::vector<ChannelActivityView>& channels) {
    std::vector<std::string> out;
    for (const auto& c : channels) {
        if (c.failed_count == 0) continue;
        out.push_back(c.provider_name + " " + std::to_string(c.failed_count) + "/" + std::to_string(c.request_count));
    }
    return out;
}

}  // namespace vorn::gateway
