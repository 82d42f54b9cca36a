#include "routing/urls/url_join.hpp"

#include "core/text/text.hpp"

namespace vorn::routing {

namespace {
// The host of the one cloud vendor whose coding endpoints end in a bare "/v3".
constexpr std::string_view ark_host_marker = "volces.com";

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}
}  // namespace

bool base_url_has_version(std::string_view base_url) {
    const std::string_view url = strip_trailing_slashes(core::text::trim(base_url));
    for (std::string_view suffix : {"/v1", "/v4", "/api/v3", "/coding/v3", "/paas/v4"})
        if (url.ends_with(suffix)) return true;
    if (url.ends_with("/v3"))
        return url.find("/api/") != std::string_view::npos || url.find(ark_host_marker) != std::string_view::npos;
    return false;
}

std::string join_upstream_url(std::string_view base_url, std::string_view path, std::string_view query_suffix) {
    const std::string_view base = strip_trailing_slashes(base_url);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (base_url_has_version(base) && path.size() >= 3 && path.starts_with("v1/")) {
        path.remove_prefix(3);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    }
    std::string out;
    out.reserve(base.size() + 1 + path.size() + query_suffix.size());
    out += base;
    out += '/';
    out += path;
    out += query_suffix;
    return out;
}

}  // namespace vorn::routing
