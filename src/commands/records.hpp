/*
 * Defines plain result records and, for each, a Schema specialisation that maps its members to
 * output keys. Nothing is computed here: command code fills a record, and the record writer works
 * from the schema's tuple. A member without a field entry is not described to the writer, so a new
 * member needs a line in both places. Key style differs between records, some camelCase and some
 * snake_case. The keys are what the receiver reads, so a C++ member can be renamed freely but a
 * key cannot.
 */
#pragma once
// The records the application commands answer: every key always written in declared order,
// absent values and non-finite numbers as null, times as RFC 3339 UTC texts ending in "Z".
// The desktop bridge writes them as JSON text, the web interface as JSON values; both come
// from the one schema beside each record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "gateway/server/traffic_stats_schema.hpp"
#include "routing/probe/probe_report_schema.hpp"
#include "routing/records/provider_schema.hpp"

namespace vorn::commands {

using core::record::UtcTime;

// `fetch_local_models`: the running gateway's own model list.
struct LocalModelsFetchResult {
    bool ok = false;
    // Absent means null in the output, which a reader must tell apart from a number.
    std::optional<std::uint16_t> status;
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> model_ids;
    std::optional<std::string> error;
};

// `test_provider_models`: one per tested model.
struct ModelTestResult {
    std::string model_name;
    bool available = false;
    // Both measurements are optional so that a model without a figure shows null; a 0 would read
    // as an instant answer or a speed of nothing.
    std::optional<std::uint64_t> latency_ms;
    std::optional<double> tokens_per_sec;
};

// `get_strategy_box_status`: one per member of the box.
struct StrategyBoxMemberStatus {
    std::string provider_id;
    std::string model_name;
    std::optional<std::uint64_t> last_latency_ms;
    std::uint32_t consecutive_failures = 0;
    // A point in time, not a remaining duration: the reader has to compare it with the current UTC
    // time.
    std::optional<UtcTime> cooldown_until;
    std::optional<std::string> last_error;
};

// `test_provider`: the provider's status after the test and the probe's report.
struct ProviderTestResult {
    // Unknown until a test fills it in, so a default-built record claims neither success nor
    // failure.
    routing::ProviderStatus status = routing::ProviderStatus::Unknown;
    routing::probe::ProbeReport report;
};

// A record with one key is still an object in the output, so further settings can be added without
// changing its shape.
struct MaintenanceSettingsView {
    std::uint32_t log_retention_days = 0;
};

struct WebUiSettingsView {
    bool enabled = false;
    std::uint16_t port = 0;
    std::vector<std::string> lan_addresses;
};

// `get_lan_share_info`: what another machine of the network needs.
struct LanShareInfo {
    bool enabled = false;
    std::uint16_t port = 0;
    std::string api_key;
    std::string model_id;
    // Lists, since a machine can have several addresses in the network; with none they are empty
    // lists, not null.
    std::vector<std::string> hosts;
    std::vector<std::string> openai_bases;
    std::vector<std::string> anthropic_bases;
    std::string copy_text;
};

// One element of LocalAccessInfo::entries, written as a nested object through its own schema.
struct LocalAccessEntry {
    std::string label;
    std::string base_url;
    std::string model_id;
};

// `get_local_access_info`: how clients reach the gateway.
struct LocalAccessInfo {
    std::string host;
    std::uint16_t port = 0;
    std::string lan_host;
    std::string models_url;
    std::vector<LocalAccessEntry> entries;
};

// `get_status`: the gateway's state for the status display (24 keys).
struct GatewayStatusView {
    bool running = false;
    std::string listen_url;
    // preferred_port and listen_port are separate values, so a reader that wants to connect must
    // not assume they are equal.
    std::uint16_t preferred_port = 0;
    std::uint16_t listen_port = 0;
    std::string openai_base_url;
    std::string anthropic_base_url;
    // Written in full beside the masked text, so a written status record must be handled like the
    // key itself, for instance kept out of logs.
    std::string gateway_client_api_key;
    std::string gateway_client_api_key_masked;
    std::optional<std::string> public_model_id;
    bool allow_lan_access = false;
    // The active_* members are optional one by one; the type does not promise that they are set
    // together.
    std::optional<std::string> active_model;
    std::optional<std::string> active_provider;
    std::optional<std::string> active_provider_id;
    std::optional<std::string> last_proxy_provider;
    std::optional<std::string> last_proxy_path;
    std::optional<std::string> last_proxy_client;
    std::optional<std::string> last_proxy_mode;
    bool last_proxy_failover = false;
    std::optional<UtcTime> last_proxy_at;
    // Three states: true, false, and null for no value, which a plain bool would fold into false.
    std::optional<bool> last_proxy_workspace_rules;
    std::string config_dir;
    std::string log_file;
    gateway::TrafficView traffic;
    routing::AnthropicAccessMode anthropic_access_mode = routing::AnthropicAccessMode::Auto;
};

// `quick_gateway_chat`: the answer of one exchange.
struct QuickChatReply {
    std::string content;
    // Measured by quick_gateway_chat up to the point where send returns; reading the body is not
    // included.
    std::uint64_t latency_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    // 0.0 when there are no output tokens or the latency was cut down to 0 ms, otherwise
    // output_tokens divided by latency_ms in seconds.
    double tokens_per_sec = 0.0;
    // True when the answer carried no usage: output_tokens is then estimated from the text and
    // input_tokens stays 0.
    bool tokens_estimated = false;
    std::string provider_id;
    std::string provider_name;
    std::string model_name;
};

}  // namespace vorn::commands

namespace vorn::core::record {

// A specialisation must be written in a namespace that encloses the primary template, hence the
// switch from vorn::commands to vorn::core::record. Throughout, .optional() goes with exactly the
// std::optional members.
template <>
struct Schema<commands::LocalModelsFetchResult> {
    using T = commands::LocalModelsFetchResult;
    static constexpr std::string_view name = "LocalModelsFetchResult";
    static constexpr auto fields =
        std::tuple{field("ok", &T::ok), field("status", &T::status).optional(),
                   field("elapsedMs", &T::elapsed_ms), field("modelIds", &T::model_ids),
                   field("error", &T::error).optional()};
};

template <>
struct Schema<commands::ModelTestResult> {
    using T = commands::ModelTestResult;
    static constexpr std::string_view name = "ModelTestResult";
    static constexpr auto fields =
        std::tuple{field("modelName", &T::model_name), field("available", &T::available),
                   field("latencyMs", &T::latency_ms).optional(), field("tokensPerSec", &T::tokens_per_sec).optional()};
};

template <>
struct Schema<commands::StrategyBoxMemberStatus> {
    using T = commands::StrategyBoxMemberStatus;
    static constexpr std::string_view name = "StrategyBoxMemberStatus";
    static constexpr auto fields = std::tuple{
        field("providerId", &T::provider_id),
        field("modelName", &T::model_name),
        field("lastLatencyMs", &T::last_latency_ms).optional(),
        field("consecutiveFailures", &T::consecutive_failures),
        field("cooldownUntil", &T::cooldown_until).optional(),
        field("lastError", &T::last_error).optional()};
};

template <>
struct Schema<commands::ProviderTestResult> {
    using T = commands::ProviderTestResult;
    static constexpr std::string_view name = "ProviderTestResult";
    static constexpr auto fields = std::tuple{field("status", &T::status), field("report", &T::report)};
};

template <>
struct Schema<commands::MaintenanceSettingsView> {
    using T = commands::MaintenanceSettingsView;
    static constexpr std::string_view name = "MaintenanceSettingsView";
    static constexpr auto fields = std::tuple{field("logRetentionDays", &T::log_retention_days)};
};

template <>
struct Schema<commands::WebUiSettingsView> {
    using T = commands::WebUiSettingsView;
    static constexpr std::string_view name = "WebUiSettingsView";
    // Here the key is lan_addresses in snake_case, although MaintenanceSettingsView above uses
    // camelCase; follow the record, not its neighbour.
    static constexpr auto fields =
        std::tuple{field("enabled", &T::enabled), field("port", &T::port), field("lan_addresses", &T::lan_addresses)};
};

template <>
struct Schema<commands::LanShareInfo> {
    using T = commands::LanShareInfo;
    static constexpr std::string_view name = "LanShareInfo";
    // This record writes model_id where LocalAccessEntry writes modelId for a member of the same
    // name, so the two cannot share reading code unchanged.
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled),         field("port", &T::port),
        field("api_key", &T::api_key),         field("model_id", &T::model_id),
        field("hosts", &T::hosts),             field("openai_bases", &T::openai_bases),
        field("anthropic_bases", &T::anthropic_bases), field("copy_text", &T::copy_text)};
};

// Stands before the schema of LocalAccessInfo, which holds a list of these: a specialisation must
// be declared before its first implicit instantiation.
template <>
struct Schema<commands::LocalAccessEntry> {
    using T = commands::LocalAccessEntry;
    static constexpr std::string_view name = "LocalAccessEntry";
    static constexpr auto fields =
        std::tuple{field("label", &T::label), field("baseUrl", &T::base_url), field("modelId", &T::model_id)};
};

template <>
struct Schema<commands::LocalAccessInfo> {
    using T = commands::LocalAccessInfo;
    static constexpr std::string_view name = "LocalAccessInfo";
    static constexpr auto fields =
        std::tuple{field("host", &T::host), field("port", &T::port), field("lanHost", &T::lan_host),
                   field("modelsUrl", &T::models_url), field("entries", &T::entries)};
};

template <>
struct Schema<commands::GatewayStatusView> {
    using T = commands::GatewayStatusView;
    static constexpr std::string_view name = "GatewayStatusView";
    // The order repeats the struct's members one for one, which makes a forgotten field easy to
    // spot when a member is added.
    static constexpr auto fields = std::tuple{
        field("running", &T::running),
        field("listen_url", &T::listen_url),
        field("preferred_port", &T::preferred_port),
        field("listen_port", &T::listen_port),
        field("openai_base_url", &T::openai_base_url),
        field("anthropic_base_url", &T::anthropic_base_url),
        field("gateway_client_api_key", &T::gateway_client_api_key),
        field("gateway_client_api_key_masked", &T::gateway_client_api_key_masked),
        field("public_model_id", &T::public_model_id).optional(),
        field("allow_lan_access", &T::allow_lan_access),
        field("active_model", &T::active_model).optional(),
        field("active_provider", &T::active_provider).optional(),
        field("active_provider_id", &T::active_provider_id).optional(),
        field("last_proxy_provider", &T::last_proxy_provider).optional(),
        field("last_proxy_path", &T::last_proxy_path).optional(),
        field("last_proxy_client", &T::last_proxy_client).optional(),
        field("last_proxy_mode", &T::last_proxy_mode).optional(),
        field("last_proxy_failover", &T::last_proxy_failover),
        field("last_proxy_at", &T::last_proxy_at).optional(),
        field("last_proxy_workspace_rules", &T::last_proxy_workspace_rules).optional(),
        field("config_dir", &T::config_dir),
        field("log_file", &T::log_file),
        field("traffic", &T::traffic),
        field("anthropic_access_mode", &T::anthropic_access_mode)};
};

template <>
struct Schema<commands::QuickChatReply> {
    using T = commands::QuickChatReply;
    static constexpr std::string_view name = "QuickChatReply";
    static constexpr auto fields = std::tuple{
        field("content", &T::content),
        field("latency_ms", &T::latency_ms),
        field("input_tokens", &T::input_tokens),
        field("output_tokens", &T::output_tokens),
        field("tokens_per_sec", &T::tokens_per_sec),
        field("tokens_estimated", &T::tokens_estimated),
        field("provider_id", &T::provider_id),
        field("provider_name", &T::provider_name),
        field("model_name", &T::model_name)};
};

}  // namespace vorn::core::record
