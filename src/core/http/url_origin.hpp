#pragma once
// Where a URL sends its requests, as the HTTP client reads it.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::core::http {

// "https://api.example.com:443" for "https://API.example.com/v1": the scheme and host lower-
// cased, an IPv6 host in brackets, the port written out (80 and 443 by default). Nothing for a
// URL the client would refuse (not http or https, no host, unparsable).
std::optional<std::string> url_origin(std::string_view url);

}  // namespace vorn::core::http
