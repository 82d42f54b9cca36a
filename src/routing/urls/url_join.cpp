#include "routing/urls/url_join.hpp"

#include "routing/settings/base_url.hpp"

namespace vorn::routing {

namespace {
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}
}  // namespace

std::string join_upstream_url(std::string_view base_url, std::string_view path, std::string_view query_suffix) {
    const std::string_view base = strip_trailing_slashes(base_url);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (settings::has_version_segment(base) && path.size() >= 3 && path.starts_with("v1/")) {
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
