#pragma once
// Joining a provider's base URL with an upstream path, shared by the proxy paths and the
// probes: a base that already ends in an API version segment (`settings::has_version_segment`)
// does not get a second "v1".

#include <string>
#include <string_view>

namespace vorn::routing {

// base URL without trailing "/", "/", path without leading "/", then the query suffix (empty,
// or "?" and the query). A leading "v1/" of the path (and the "/" after it) is dropped when the
// base already ends in a version segment; a path that is just "v1" is kept.
std::string join_upstream_url(std::string_view base_url, std::string_view path, std::string_view query_suffix = {});

}  // namespace vorn::routing
