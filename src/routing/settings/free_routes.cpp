#include "routing/settings/free_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text/text.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::routing::settings {

namespace text = core::text;

namespace {

struct RouteRow {
    std::size_t gateway;  // 0-based
    std::string_view path;
    std::string_view model;
};

constexpr std::array<RouteRow, free_route_count> route_table{{
    {0, "/api/gateway", "kilo-auto/free"},
    {0, "/api/gateway", "baidu/ernie-5.5-flash-preview:free"},
    {0, "/api/gateway", "nvidia/nemotron-3-ultra-550b-a55b:free"},
    {0, "/api/gateway", "nvidia/nemotron-3-nano-omni-30b-a3b-reasoning:free"},
    {1, "/api", "nvidia/nemotron-3.5-bolt"},
    {1, "/api", "nvidia/nemotron-3-ultra-550b"},
    {1, "/api", "nvidia/muse-glimmer-30b"},
    {2, "", "default"},
    {3, "", "auto/free"},
    {4, "/openai", "openai-fast"},
    {4, "/openai", "openai"},
}};

constexpr std::array<std::string_view, free_gateway_count> placeholder_origins{
    "https://free-gateway-1.invalid", "https://free-gateway-2.invalid", "https://free-gateway-3.invalid",
    "https://free-gateway-4.invalid", "https://free-gateway-5.invalid"};

constexpr std::size_t key_gateway = 2;  // gateway 3 expects a key

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string route_base_url(const std::array<std::string, free_gateway_count>& origins, const RouteRow& row) {
    return origins[row.gateway] + std::string(row.path);
}

// No two models of the table have the same length, so an id is compared with the one entry
// of its length and can never match two.
constexpr bool model_lengths_distinct() {
    for (std::size_t i = 0; i < route_table.size(); ++i)
        for (std::size_t j = i + 1; j < route_table.size(); ++j)
            if (route_table[i].model.size() == route_table[j].model.size()) return false;
    return true;
}
static_assert(model_lengths_distinct());

std::optional<std::size_t> index_of(std::string_view model) {
    for (std::size_t i = 0; i < route_table.size(); ++i) {
        if (route_table[i].model.size() != model.size()) continue;
        if (text::ascii_iequals(route_table[i].model, model)) return i;
        return std::nullopt;
    }
    return std::nullopt;
}

FreeRoute route_at(std::size_t index) {
    auto origins = free_gateway_origins();
    return FreeRoute{route_base_url(origins, route_table[index]), std::string(route_table[index].model)};
}

}  // namespace

std::array<std::string, free_gateway_count> free_gateway_origins() {
    std::array<std::string, free_gateway_count> out;
    for (std::size_t i = 0; i < free_gateway_count; ++i) out[i] = std::string(placeholder_origins[i]);
    const char* env = std::getenv("VORN_FREE_ROUTE_ORIGINS");
    if (!env) return out;
    std::vector<std::string> given;
    std::string_view rest(env);
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = trim_slashes(text::trim(rest.substr(0, comma)));
        if (!item.empty()) given.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (given.empty()) return out;
    for (std::size_t i = 0; i < free_gateway_count; ++i) out[i] = given[std::min(i, given.size() - 1)];
    return out;
}

std::vector<FreeRoute> free_routes() {
    auto origins = free_gateway_origins();
    std::vector<FreeRoute> out;
    out.reserve(route_table.size());
    for (const auto& row : route_table) out.push_back(FreeRoute{route_base_url(origins, row), std::string(row.model)});
    return out;
}

std::vector<std::string> free_model_ids() {
    std::vector<std::string> out;
    out.reserve(route_table.size());
    for (const auto& row : route_table) out.emplace_back(row.model);
    return out;
}

bool is_placeholder_origin(std::string_view base_url) {
    std::string host = url_host(base_url);
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.erase(colon);
    while (!host.empty() && host.back() == '.') host.pop_back();
    constexpr std::string_view reserved = ".invalid";
    return host.size() >= reserved.size() &&
           text::ascii_iequals(std::string_view(host).substr(host.size() - reserved.size()), reserved);
}

bool is_configured_provider(const ProviderConfig& p) {
    if (!is_free_channel(p)) return true;
    const FreeRoute route = free_route_for_model(p.model_name).value_or(route_at(0));
    return !is_placeholder_origin(route.base_url);
}

std::string free_route_api_key(std::string_view base_url) {
    std::string host = url_host(free_gateway_origins()[key_gateway]);
    if (!host.empty() && base_url.find(host) != std::string_view::npos) return std::string(free_route_placeholder_key);
    return {};
}

ProviderConfig builtin_free_channel() {
    ProviderConfig p;
    p.id = std::string(free_channel_id);
    p.name = std::string(free_channel_name);
    p.provider = std::string(free_channel_id);
    p.base_url = route_at(0).base_url;
    p.api_key.clear();
    p.model_name = "kilo-auto/free";
    p.protocol = ProviderProtocol::OpenAi;
    p.enabled = true;
    p.status = ProviderStatus::Unknown;
    p.model_alias = std::string(default_public_model_id);
    p.auto_adapt_base_url = false;
    p.tool_text_retry_enabled = false;
    p.tool_text_retry_extra = 0;
    return p;
}

namespace {

auto find_by_id_test(std::vector<ProviderConfig>& providers) {
    return std::find_if(providers.begin(), providers.end(),
                        [](const ProviderConfig& p) { return is_free_channel_id(p.id); });
}

}  // namespace

bool ensure_free_channel(AppConfig& cfg) {
    bool changed = false;
    auto legacy = std::find_if(cfg.providers.begin(), cfg.providers.end(), [](const ProviderConfig& p) {
        return text::ascii_iequals(p.id, legacy_free_channel_id);
    });
    if (legacy != cfg.providers.end()) {
        bool enabled = legacy->enabled;
        *legacy = builtin_free_channel();
        legacy->enabled = enabled;
        if (cfg.active_provider_id && text::ascii_iequals(*cfg.active_provider_id, legacy_free_channel_id))
            cfg.active_provider_id = std::string(free_channel_id);
        changed = true;
    }
    if (!cfg.experimental_free_disclaimer_accepted &&
        std::any_of(cfg.providers.begin(), cfg.providers.end(),
                    [](const ProviderConfig& p) { return is_free_channel_id(p.id) && p.enabled; })) {
        cfg.experimental_free_disclaimer_accepted = true;
        changed = true;
    }
    if (cfg.experimental_zen_dismissed) return changed;
    if (find_by_id_test(cfg.providers) != cfg.providers.end()) return changed;
    cfg.providers.insert(cfg.providers.begin(), builtin_free_channel());
    cfg.experimental_free_disclaimer_accepted = true;
    if (!cfg.active_provider_id) cfg.active_provider_id = std::string(free_channel_id);
    return true;
}

bool reset_free_channel(AppConfig& cfg) {
    cfg.experimental_zen_dismissed = false;
    cfg.experimental_free_disclaimer_accepted = false;
    if (auto it = find_by_id_test(cfg.providers); it != cfg.providers.end()) {
        *it = builtin_free_channel();
        it->enabled = false;
        return true;
    }
    // A deleted channel comes back first in the list, off. Restoring gives no consent for the
    // user: the disclaimer stays unaccepted and no active provider is chosen for them.
    ProviderConfig restored = builtin_free_channel();
    restored.enabled = false;
    cfg.providers.insert(cfg.providers.begin(), std::move(restored));
    return true;
}

std::optional<FreeRoute> free_route_for_model(std::string_view model) {
    auto index = index_of(text::trim(model));
    if (!index) return std::nullopt;
    return route_at(*index);
}

std::optional<std::size_t> free_route_index(std::string_view model) { return index_of(model); }

std::optional<std::string> preferred_free_model(const std::vector<std::string>& models) {
    if (models.empty()) return std::nullopt;
    const std::string* best = nullptr;
    std::size_t best_index = route_table.size();
    for (const auto& m : models) {
        auto index = index_of(m);
        if (index && *index < best_index) {
            best_index = *index;
            best = &m;
        }
    }
    return best ? *best : models.front();
}

void apply_free_route(ProviderConfig& p) {
    if (!is_free_channel(p)) return;
    FreeRoute route = free_route_for_model(p.model_name).value_or(route_at(0));
    p.api_key = free_route_api_key(route.base_url);
    p.base_url = std::move(route.base_url);
    p.model_name = std::move(route.model);
    p.protocol = ProviderProtocol::OpenAi;
    p.auto_adapt_base_url = false;
    p.model_alias = std::string(default_public_model_id);
}

ProviderConfig free_route_probe_provider(std::string_view base_url, std::string_view model) {
    ProviderConfig p;
    p.id = "free-route-probe";
    p.name = "免费路由探测";
    p.provider = "free-route-probe";
    p.base_url = std::string(base_url);
    p.model_name = std::string(model);
    p.api_key = free_route_api_key(base_url);
    p.enabled = true;
    p.protocol = ProviderProtocol::OpenAi;
    p.auto_adapt_base_url = false;
    p.tool_text_retry_enabled = false;
    p.tool_text_retry_extra = 0;
    p.status = ProviderStatus::Unknown;
    return p;
}

bool select_best_free_route(ProviderConfig& p, const std::vector<FreeRouteRow>& rows) {
    if (!is_free_channel(p)) return false;
    const FreeRouteRow* best = best_free_route(rows);
    if (!best) return false;
    if (text::ascii_iequals(best->model, p.model_name)) return false;
    p.model_name = best->model;
    apply_free_route(p);
    return true;
}

}  // namespace vorn::routing::settings
