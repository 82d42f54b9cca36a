#pragma once
// How the traffic view records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "gateway/server/traffic_stats.hpp".

#include "core/record/record.hpp"
#include "gateway/server/traffic_stats.hpp"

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
