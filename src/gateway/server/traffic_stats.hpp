#pragma once
// In-memory traffic statistics of the gateway and the view the traffic route returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"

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

namespace vorn::core::record {

template <>
struct Schema<gateway::HourlyBucketView> {
    using T = gateway::HourlyBucketView;
    static constexpr std::string_view name = "HourlyBucketView";
    static constexpr auto fields = std::tuple{field("success", &T::success), field("failed", &T::failed)};
};

template <>
struct Schema<gateway::ClientActivityView> {
    using T = gateway::ClientActivityView;
    static constexpr std::string_view name = "ClientActivityView";
    static constexpr auto fields = std::tuple{
        field("label", &T::label),           field("provider_name", &T::provider_name),
        field("model_name", &T::model_name), field("request_count", &T::request_count),
        field("failed_count", &T::failed_count), field("input_tokens", &T::input_tokens),
        field("output_tokens", &T::output_tokens), field("last_path", &T::last_path),
        field("last_at", &T::last_at)};
};

template <>
struct Schema<gateway::ChannelActivityView> {
    using T = gateway::ChannelActivityView;
    static constexpr std::string_view name = "ChannelActivityView";
    static constexpr auto fields = std::tuple{
        field("provider_name", &T::provider_name), field("request_count", &T::request_count),
        field("failed_count", &T::failed_count),   field("input_tokens", &T::input_tokens),
        field("output_tokens", &T::output_tokens), field("last_model", &T::last_model),
        field("last_at", &T::last_at)};
};

template <>
struct Schema<gateway::TrafficView> {
    using T = gateway::TrafficView;
    static constexpr std::string_view name = "TrafficView";
    static constexpr auto fields = std::tuple{
        field("total_requests", &T::total_requests),
        field("today_requests", &T::today_requests),
        field("success_count", &T::success_count),
        field("failed_count", &T::failed_count),
        field("avg_latency_ms", &T::avg_latency_ms),
        field("fail_rate_percent", &T::fail_rate_percent),
        field("active_clients", &T::active_clients),
        field("total_input_tokens", &T::total_input_tokens),
        field("total_output_tokens", &T::total_output_tokens),
        field("today_input_tokens", &T::today_input_tokens),
        field("today_output_tokens", &T::today_output_tokens),
        field("hourly_buckets", &T::hourly_buckets),
        field("recent_clients", &T::recent_clients),
        field("recent_channels", &T::recent_channels),
        field("active_requests", &T::active_requests).defaulted()};
};

}  // namespace vorn::core::record
