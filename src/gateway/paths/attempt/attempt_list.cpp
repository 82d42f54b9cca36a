/*
 * Turns the candidates of a request into the flat, ordered list of attempts, and names the
 * cooldown entry each attempt falls under. With expansion on, a free-channel candidate is followed
 * by copies of itself for the other free routes.
 */
#include "gateway/paths/attempt/attempt_list.hpp"

#include "core/text/text.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::gateway {

namespace text = core::text;

std::vector<routing::ProviderConfig> expand_candidate(const routing::ProviderConfig& candidate, bool expand) {
    routing::ProviderConfig normalised = candidate;
    routing::settings::apply_free_route(normalised);
    std::vector<routing::ProviderConfig> out;
    if (!expand || !routing::is_free_channel(candidate)) {
        out.push_back(std::move(normalised));
        return out;
    }
    const std::string own_model(text::trim(normalised.model_name));
    out.push_back(normalised);
    for (const auto& route : routing::settings::free_routes()) {
        // The candidate already stands first with its own model, so that route is skipped,
        // ignoring case.
        if (text::ascii_iequals(route.model, own_model)) continue;
        routing::ProviderConfig copy = normalised;
        copy.base_url = route.base_url;
        copy.model_name = route.model;
        // The placeholder key goes with gateway 3's base URL, never to the other gateways.
        copy.api_key = routing::settings::free_route_api_key(copy.base_url);
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<routing::ProviderConfig> build_attempt_list(std::span<const routing::ProviderConfig> candidates,
                                                        bool expand) {
    std::vector<routing::ProviderConfig> out;
    for (const auto& c : candidates) {
        auto part = expand_candidate(c, expand);
        // Order is kept: a free A before B gives A, A's alternatives, then B.
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

std::string cooldown_key(const routing::ProviderConfig& c) {
    if (!routing::is_free_channel(c)) return c.id;
    // Expanded copies share one id; adding URL and model lets "a|u|x" cool down while "a|u|y"
    // stays available.
    return c.id + "|" + c.base_url + "|" + c.model_name;
}

}  // namespace vorn::gateway
