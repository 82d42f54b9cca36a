#include "gateway/attempt_list.hpp"

#include "core/text/text.hpp"

namespace vorn::gateway {

namespace text = core::text;

bool is_free_route(const routing::ProviderConfig& p) {
    return text::ascii_iequals(p.id, "vorn-free") || text::ascii_iequals(p.id, "vorn-zen-free") ||
           text::ascii_iequals(p.provider, "vorn-free");
}

void normalize_free_route(routing::ProviderConfig& p, FreeRouteTable table) {
    if (!is_free_route(p) || table.empty()) return;
    const std::string_view wanted = text::trim(p.model_name);
    std::size_t row = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (text::ascii_iequals(table[i].model, wanted)) {
            row = i;
            break;
        }
    }
    p.base_url = table[row].base_url;
    p.model_name = table[row].model;
    const bool keyed = table.size() > keyed_free_route_row && table[row].base_url == table[keyed_free_route_row].base_url;
    p.api_key = keyed ? std::string(free_route_placeholder_key) : std::string();
    p.protocol = routing::ProviderProtocol::OpenAi;
    p.auto_adapt_base_url = false;
    p.model_alias = std::string(routing::default_public_model_id);
}

std::vector<routing::ProviderConfig> expand_candidate(const routing::ProviderConfig& candidate, bool expand,
                                                      FreeRouteTable table) {
    routing::ProviderConfig normalised = candidate;
    normalize_free_route(normalised, table);
    std::vector<routing::ProviderConfig> out;
    if (!expand || !is_free_route(candidate)) {
        out.push_back(std::move(normalised));
        return out;
    }
    const std::string own_model(text::trim(normalised.model_name));
    out.push_back(normalised);
    for (const FreeRoute& row : table) {
        if (text::ascii_iequals(row.model, own_model)) continue;
        routing::ProviderConfig copy = normalised;
        copy.base_url = row.base_url;
        copy.model_name = row.model;
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<routing::ProviderConfig> build_attempt_list(std::span<const routing::ProviderConfig> candidates,
                                                        bool expand, FreeRouteTable table) {
    std::vector<routing::ProviderConfig> out;
    for (const auto& c : candidates) {
        auto part = expand_candidate(c, expand, table);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

std::string cooldown_key(const routing::ProviderConfig& c) {
    if (!is_free_route(c)) return c.id;
    return c.id + "|" + c.base_url + "|" + c.model_name;
}

std::optional<std::chrono::nanoseconds> CooldownMap::check(const std::string& key, core::time::Instant now) {
    auto it = started_.find(key);
    if (it == started_.end()) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
    if (elapsed < cooldown_period) return std::chrono::nanoseconds(cooldown_period) - elapsed;
    started_.erase(it);
    return std::nullopt;
}

void CooldownMap::start(const std::string& key, core::time::Instant now) { started_[key] = now; }

void CooldownMap::clear(const std::string& key) { started_.erase(key); }

}  // namespace vorn::gateway
