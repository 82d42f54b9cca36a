#include "routing/settings/base_url.hpp"

#include "core/http/url_origin.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"
#include "core/log/log.hpp"

namespace vorn::routing::settings {

namespace {

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string protocol_text(ProviderProtocol p) { return std::string(core::record::enum_text(p)); }

}  // namespace

std::string normalize_base_url(std::string_view raw, ProviderProtocol protocol, bool auto_adapt, BaseUrlLog tell) {
    namespace log = core::log;
    std::string trimmed(trim_slashes(raw));
    if (tell == BaseUrlLog::Quiet) return auto_adapt ? adapt_base_url(trimmed, protocol) : trimmed;
    if (!auto_adapt) {
        log::info("vorn_lib::model", "provider base_url kept as configured (auto_adapt disabled)",
                          {{"raw", trimmed}, {"protocol", protocol_text(protocol)}});
        return trimmed;
    }
    std::string adapted = adapt_base_url(trimmed, protocol);
    if (adapted != trimmed) {
        log::info("vorn_lib::model", "provider base_url auto-adapted",
                          {{"raw", trimmed}, {"normalized", adapted}, {"protocol", protocol_text(protocol)}});
    } else {
        log::debug("vorn_lib::model", "provider base_url unchanged after auto-adapt check",
                          {{"raw", trimmed}, {"protocol", protocol_text(protocol)}});
    }
    return adapted;
}

std::string adapt_base_url(std::string_view url, ProviderProtocol protocol) {
    std::string stripped = strip_redundant_v1(trim_slashes(url));
    if (protocol == ProviderProtocol::Anthropic) return stripped;
    if (!has_version_segment(stripped)) return stripped + "/v1";
    return stripped;
}

std::string strip_redundant_v1(std::string_view url) {
    std::string_view u = trim_slashes(url);
    if (u.size() < 6) return std::string(u);
    bool redundant = ends_with(u, "/api/v3/v1") || ends_with(u, "/api/coding/v3/v1") || ends_with(u, "/paas/v4/v1") ||
                     (ends_with(u, "/v4/v1") && contains(u, "/paas/")) ||
                     (ends_with(u, "/v3/v1") && contains(u, volcengine_domain));
    if (redundant) u.remove_suffix(3);
    return std::string(u);
}

bool has_version_segment(std::string_view url) {
    std::string_view u = trim_slashes(url);
    if (ends_with(u, "/v1") || ends_with(u, "/v4") || ends_with(u, "/api/v3") || ends_with(u, "/coding/v3") ||
        ends_with(u, "/paas/v4"))
        return true;
    return ends_with(u, "/v3") && (contains(u, volcengine_domain) || contains(u, "/api/"));
}

std::string models_url(std::string_view base) {
    std::string_view b = trim_slashes(base);
    bool versioned = ends_with(b, "/v1") || ends_with(b, "/v4") || ends_with(b, "/paas/v4") ||
                     ends_with(b, "/api/v3") || ends_with(b, "/coding/v3") ||
                     (ends_with(b, "/v3") && contains(b, volcengine_domain));
    return std::string(b) + (versioned ? "/models" : "/v1/models");
}

std::string chat_completions_url(std::string_view base) {
    std::string_view b = trim_slashes(base);
    if (ends_with(b, "/chat/completions")) return std::string(b);
    if (b.size() < 3) return std::string(b) + "/v1/chat/completions";
    if (ends_with(b, "/v1") || ends_with(b, "/openai") || ends_with(b, "/gateway"))
        return std::string(b) + "/chat/completions";
    return std::string(b) + "/v1/chat/completions";
}

std::optional<std::string> plan_endpoint_notice(std::string_view base) {
    std::string lower = core::text::ascii_lower(trim_slashes(base));
    if (contains(lower, "/api/plan/") || ends_with(lower, "/plan/v3")) return std::string(plan_endpoint_notice_text);
    return std::nullopt;
}

std::string url_host(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto slash = rest.find('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash));
}

bool is_local_host(std::string_view host) {
    std::string h = core::text::ascii_lower(core::text::trim(host));
    return h.empty() || h == "::1" || h == "[::1]" || h == "127.0.0.1" || h == "localhost";
}

bool same_upstream_address(std::string_view a, std::string_view b) {
    a = core::text::trim(a);
    b = core::text::trim(b);
    auto origin_a = core::http::url_origin(a);
    auto origin_b = core::http::url_origin(b);
    if (origin_a || origin_b) return origin_a == origin_b;
    return a == b;
}

}  // namespace vorn::routing::settings
