#pragma once
// In-memory traffic statistics of the gateway and the view the traffic route returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::gateway {

using core::record::UtcTime;

struct MinuteBucket {
    std::uint32_t success = 0;
    std::uint32_t failed = 0;
};

struct ClientTraffic {
    std::string label;
    std::string provider_name;
    std::string model_name;
    std::string last_path;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    UtcTime last_at{};
    std::uint32_t request_count = 0;
    std::uint32_t failed_count = 0;
};

struct ChannelTraffic {
    std::string provider_name;
    std::string last_model;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    UtcTime last_at{};
    std::uint32_t request_count = 0;
    std::uint32_t failed_count = 0;
};

// One finished request, as the handlers and the outcome record report it.
struct TrafficRecord {
    std::string client;    // raw client text (the user-agent, or empty)
    std::string provider;  // "网关" for denied and unroutable requests
    std::string model;     // "-" where there is none
    std::string path;
    std::optional<std::uint64_t> latency_ms;
    bool success = false;
    // The client's label when the request named it (x-vorn-client); else the label is taken
    // from `client`.
    std::optional<std::string> label;
};

// A finished request's record as views of the texts the request holds.
struct TrafficRecordView {
    std::string_view client;
    std::string_view provider;
    std::string_view model;
    std::string_view path;
    std::optional<std::uint64_t> latency_ms;
    bool success = false;
    std::optional<std::string_view> label;
};

// The moment a record is taken: UTC time and the local calendar date ("%Y-%m-%d").
struct TrafficClock {
    UtcTime now{};
    std::string local_day;
    static TrafficClock current();
};

struct HourlyBucketView {
    std::uint32_t success = 0;
    std::uint32_t failed = 0;
};

struct ClientActivityView {
    std::string label;
    std::string provider_name;
    std::string model_name;
    std::uint32_t request_count = 0;
    std::uint32_t failed_count = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::string last_path;
    UtcTime last_at{};
};

struct ChannelActivityView {
    std::string provider_name;
    std::uint32_t request_count = 0;
    std::uint32_t failed_count = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::string last_model;
    UtcTime last_at{};
};

struct TrafficView {
    std::uint64_t total_requests = 0;
    std::uint64_t today_requests = 0;
    std::uint64_t success_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t avg_latency_ms = 0;
    float fail_rate_percent = 0.0f;
    std::uint32_t active_clients = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t today_input_tokens = 0;
    std::uint64_t today_output_tokens = 0;
    std::vector<HourlyBucketView> hourly_buckets;
    std::vector<ClientActivityView> recent_clients;
    std::vector<ChannelActivityView> recent_channels;
    std::uint64_t active_requests = 0;
};

class TrafficStats {
public:
    void record_request(const TrafficRecord& record, const TrafficClock& clock);
    void record_tokens(std::uint64_t input_tokens, std::uint64_t output_tokens,
                       const std::optional<std::string>& client_label,
                       const std::optional<std::string>& channel_label, const TrafficClock& clock);
    [[nodiscard]] TrafficView view(UtcTime now, std::uint64_t active_requests) const;

    [[nodiscard]] const std::string& day() const { return day_; }
    [[nodiscard]] std::size_t bucket_count() const { return buckets_by_minute_.size(); }
    [[nodiscard]] std::size_t channel_count() const { return channels_by_name_.size(); }

private:
    void roll_day(const std::string& local_day);

    std::string day_;
    std::map<std::int64_t, MinuteBucket> buckets_by_minute_;
    std::map<std::string, ClientTraffic> clients_by_label_;
    std::map<std::string, ChannelTraffic> channels_by_name_;
    std::uint64_t total_requests_ = 0;
    std::uint64_t success_count_ = 0;
    std::uint64_t failed_count_ = 0;
    std::uint64_t today_requests_ = 0;
    std::uint64_t latency_total_ms_ = 0;
    std::uint64_t latency_count_ = 0;
    std::uint64_t total_input_tokens_ = 0;
    std::uint64_t total_output_tokens_ = 0;
    std::uint64_t today_input_tokens_ = 0;
    std::uint64_t today_output_tokens_ = 0;
};

// "{provider_name} {failed_count}/{request_count}" for each channel with failures, in order.
std::vector<std::string> failing_channel_lines(const std::vector<ChannelActivityView>& channels);

inline constexpr std::size_t max_traffic_clients = 32;
inline constexpr std::size_t max_traffic_channels = 24;

}  // namespace vorn::gateway

