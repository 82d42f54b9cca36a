#include "routing/probe/free_route_catalogue.hpp"

#include "core/text/text.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::routing::probe {

std::vector<FreeRouteTarget> free_route_targets() {
    auto routes = settings::free_routes();
    std::vector<FreeRouteTarget> out;
    out.reserve(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i)
        out.push_back(FreeRouteTarget{std::move(routes[i].base_url), i, std::move(routes[i].model)});
    return out;
}

std::optional<FreeRouteTarget> find_free_route_target(std::string_view model) {
    auto index = settings::free_route_index(model);
    if (!index) return std::nullopt;
    auto routes = settings::free_routes();
    return FreeRouteTarget{std::move(routes[*index].base_url), *index, std::move(routes[*index].model)};
}

std::vector<FreeRouteTarget> matching_free_models(std::optional<std::string_view> requested) {
    std::vector<FreeRouteTarget> out;
    for (auto& target : free_route_targets()) {
        if (requested && !core::text::ascii_iequals(target.model, *requested)) continue;
        out.push_back(std::move(target));
    }
    return out;
}

std::string route_fingerprint(std::string_view base_url, std::string_view model) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string out(base_url);
    out += '|';
    out += core::text::trim(model);
    return out;
}

std::uint64_t free_model_rank(std::string_view model) {
    auto index = settings::free_route_index(model);
    return index ? static_cast<std::uint64_t>(*index) : unranked_free_model;
}

}  // namespace vorn::routing::probe
