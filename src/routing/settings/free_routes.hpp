#pragma once
// The built-in experimental free channel: the table of free routes, the channel's record and
// its upkeep inside the settings, and the choice of a route for a model.
//
// The gateways' origins are placeholders under the reserved domain ".invalid" (nothing is
// sent anywhere); VORN_FREE_ROUTE_ORIGINS (comma-separated origins of gateways 1..5, in route
// order; when fewer are given the last one serves the rest) replaces them.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/records/free_route.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/settings.hpp"

namespace vorn::routing::settings {

inline constexpr std::string_view free_channel_id = "vorn-free";
inline constexpr std::string_view legacy_free_channel_id = "vorn-zen-free";
inline constexpr std::string_view free_channel_name = "实验·免费通道";
inline constexpr std::size_t free_route_count = 11;
inline constexpr std::size_t free_gateway_count = 5;
// The key gateway 3 expects where no real key exists.
inline constexpr std::string_view free_route_placeholder_key = "noauth";

struct FreeRoute {
    std::string base_url;
    std::string model;

    bool operator==(const FreeRoute&) const = default;
};

// The origins of gateways 1..5 (the environment override applied).
std::array<std::string, free_gateway_count> free_gateway_origins();

// The eleven routes in table order.
std::vector<FreeRoute> free_routes();

// The eleven model identifiers in table order.
std::vector<std::string> free_model_ids();

// True when the host of `base_url` is under the reserved domain ".invalid": an origin nobody
// configured, which is never connected to.
bool is_placeholder_origin(std::string_view base_url);

// False for a free-channel provider whose route (for its model, the environment override
// applied) still has a placeholder origin: it counts as no provider at all. True for every
// other provider.
bool is_configured_provider(const ProviderConfig& p);

// How a provider that is not configured is marked in model lists and pages.
inline constexpr std::string_view not_configured_mark = "not configured";

// The placeholder key when `base_url` contains the host of gateway 3, else "".
std::string free_route_api_key(std::string_view base_url);

ProviderConfig builtin_free_channel();

// Adds (or migrates) the built-in channel; true when the settings changed.
bool ensure_free_channel(AppConfig& cfg);
// Restores the channel (in place, or first in the list when it was deleted) and turns it off:
// the dismissed flag and the disclaimer are cleared, the active provider is left as it is.
// True when the settings changed.
bool reset_free_channel(AppConfig& cfg);

// The route of a model (trimmed, ASCII case ignored), its model as written in the table.
std::optional<FreeRoute> free_route_for_model(std::string_view model);
// The route index 0..10 of a model (untrimmed, ASCII case ignored).
std::optional<std::size_t> free_route_index(std::string_view model);
// The member matching the earliest route; the first member when none does.
std::optional<std::string> preferred_free_model(const std::vector<std::string>& models);

// Re-targets a free-channel provider at the route of its model (route 0 for an unknown one).
void apply_free_route(ProviderConfig& p);

ProviderConfig free_route_probe_provider(std::string_view base_url, std::string_view model);

// Moves a free-channel provider to the fastest answering route; true when the model changed.
bool select_best_free_route(ProviderConfig& p, const std::vector<FreeRouteRow>& rows);

}  // namespace vorn::routing::settings
