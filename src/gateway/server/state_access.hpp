#pragma once
// What the code around the gateway reads and changes in its state, without the state's layout:
// the settings in force, the stores, the traffic counts. The records are only named here, so a
// caller includes the record headers it uses (and "gateway/server/state.hpp" when it reaches
// into the state itself).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::core::http {
class Client;
}  // namespace vorn::core::http
namespace vorn::routing {
struct ApiKeyPoolsFile;
struct ClientKeysFile;
struct ModelEntry;
struct ProviderConfig;
struct RequestRule;
struct StrategyBox;
}  // namespace vorn::routing

namespace vorn::gateway {

struct ProxyPathOptions;
struct TrafficRecord;
struct TrafficRecordView;
struct TrafficView;

// The proxy paths' timing and vendor lookup the state was built with.
const ProxyPathOptions& proxy_path_options(const GatewayState& state);
// The HTTP client every upstream request goes out on.
const std::shared_ptr<core::http::Client>& upstream_client(const GatewayState& state);

// ---- settings ----

// The settings in force, after a reload check (the file is looked at at most every 250 ms,
// on the blocking pool; a file that does not load keeps the old settings). The caller awaits it
// while `state` lives.
asio::awaitable<SettingsPtr> settings_snapshot(const GatewayState& state);
// The settings in force without waiting; schedules a reload check in the background when one
// is due.
SettingsPtr current_settings(const GatewayState& state);
// Replaces the settings after a command saved them (the bound port stays overlaid).
void apply_settings(const GatewayState& state, AppConfig settings);

// ---- stores ----

std::vector<routing::RequestRule> request_rules_snapshot(const GatewayState& state);
// The same without a copy: the list in force when called, kept alive by the pointer.
std::shared_ptr<const std::vector<routing::RequestRule>> request_rules_view(const GatewayState& state);
void replace_request_rules(const GatewayState& state, std::vector<routing::RequestRule> rules);
routing::ApiKeyPoolsFile key_pools_snapshot(const GatewayState& state);
asio::awaitable<core::Status> store_key_pools(GatewayState state, routing::ApiKeyPoolsFile pools);
// The same from the blocking pool: writes the file, then swaps the list in memory.
core::Status write_key_pools(const GatewayState& state, routing::ApiKeyPoolsFile pools);
routing::ClientKeysFile client_keys_snapshot(const GatewayState& state);
// The texts of the enabled client keys (trimmed, empty ones left out), without a copy.
std::shared_ptr<const std::vector<std::string>> enabled_client_keys(const GatewayState& state);
asio::awaitable<core::Status> store_client_keys(GatewayState state, routing::ClientKeysFile keys);
// The same from the blocking pool: writes the file, then swaps the list in memory.
core::Status write_client_keys(const GatewayState& state, routing::ClientKeysFile keys);
// Counts a request on the client key it presented (and on the key's entry for its label and
// address); the client-key store is then marked for writing when that changed it.
void count_client_key_request(const GatewayState& state, const std::string& key, const std::string& label,
                              const std::string& ip);
std::vector<routing::StrategyBox> strategy_boxes_snapshot(const GatewayState& state);
void replace_strategy_boxes(const GatewayState& state, std::vector<routing::StrategyBox> boxes);
void replace_model_registry(const GatewayState& state, std::vector<routing::ModelEntry> entries);

// ---- traffic ----

void record_traffic_request(const GatewayState& state, TrafficRecord record);
// The same, copied from views into a step the worker kept (no allocation once it has room).
void record_traffic_request(const GatewayState& state, const TrafficRecordView& record);
void record_traffic_tokens(const GatewayState& state, std::uint64_t input_tokens, std::uint64_t output_tokens,
                           const std::optional<std::string>& client_label,
                           const std::optional<std::string>& channel_label);
TrafficView traffic_view(const GatewayState& state);

// The model entry the gateway uses by default: the enabled entry named by
// `active_provider_id`, else the first enabled one.
std::optional<routing::ProviderConfig> active_model(const AppConfig& settings);

}  // namespace vorn::gateway
