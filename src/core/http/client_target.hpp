#pragma once
// Where a request of the HTTP client goes (not for use outside core/http): its URL read into
// the parts the connection and the request head use.

#include <memory>
#include <string>
#include <string_view>

#include "core/http/client_common.hpp"

namespace vorn::core::http {

struct Target {
    bool https = false;
    std::string host;         // without brackets
    std::string port;
    std::string host_header;  // "[::1]:8080", "example.com"
    std::string path;         // path and query
    std::string origin;       // "https://example.com:443"
    bool host_is_ip = false;
};

ClientResult<Target> parse_target(std::string_view url);

// The target of `url`, from the targets of the URLs this thread sent to last when it is one of
// them; null for a URL the client refuses (its failure in `failure`).
std::shared_ptr<const Target> cached_target(std::string_view url, std::unexpected<ClientError>* failure);

}  // namespace vorn::core::http
