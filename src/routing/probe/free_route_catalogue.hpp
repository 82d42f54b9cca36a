#pragma once
// The free-route catalogue as the tests and the probe cache see it: the routes with their
// positions, the fingerprint that ties a cached verdict to a route, and the preference order
// of free model identifiers. The table itself (origins, paths, models, the placeholder key)
// is the settings' free-route table.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::routing::probe {

// One route chosen for a test.
struct FreeRouteTarget {
    std::string base_url;
    std::size_t route_id = 0;  // the catalogue position
    std::string model;         // the catalogue's form of the model id

    bool operator==(const FreeRouteTarget&) const = default;
};

// The eleven routes in catalogue order.
std::vector<FreeRouteTarget> free_route_targets();

// The route whose model id equals `model` ignoring ASCII case (nothing trimmed).
std::optional<FreeRouteTarget> find_free_route_target(std::string_view model);

// The base URL without trailing "/", "|", the model id trimmed.
std::string route_fingerprint(std::string_view base_url, std::string_view model);

inline constexpr std::uint64_t unranked_free_model = std::numeric_limits<std::uint64_t>::max();

// The catalogue position of a model id (ASCII case ignored, nothing trimmed, whole id), or
// `unranked_free_model` for an id outside the catalogue, so that such ids sort last.
std::uint64_t free_model_rank(std::string_view model);

// The order of free-route test results: the lower rank of the model id first.
inline bool free_route_order(std::string_view model_a, std::string_view model_b) {
    return free_model_rank(model_a) < free_model_rank(model_b);
}

// The catalogue routes matching a requested model id, with their positions (from 0): every
// route without a request; with one, the routes whose model id has its length and equals it
// ignoring ASCII case.
std::vector<FreeRouteTarget> matching_free_models(std::optional<std::string_view> requested);

// Stable sort by the rank of each item's model id (`model_of(item)`); unranked items keep
// their order after all ranked ones.
template <class T, class ModelOf>
void sort_by_free_model_rank(std::vector<T>& items, ModelOf model_of) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return free_route_order(model_of(a), model_of(b));
    });
}

inline void sort_by_free_model_rank(std::vector<std::string>& models) {
    sort_by_free_model_rank(models, [](const std::string& m) -> std::string_view { return m; });
}

}  // namespace vorn::routing::probe
