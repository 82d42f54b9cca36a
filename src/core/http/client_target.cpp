// The request's target: the URL read once, and kept for the URLs a thread sends to over and over.

#include "core/http/client_target.hpp"
#include "core/http/url_origin.hpp"
#include "core/thread_memo.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace vorn::core::http {

ClientResult<Target> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return client_fail(ErrorKind::Other, "invalid URL \"" + std::string(url) + "\": " + parsed.error().message());
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "https") t.https = true;
    else if (scheme != "http") return client_fail(ErrorKind::Other, "unsupported URL scheme \"" + scheme + "\" in \"" + std::string(url) + "\"");
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_ip = true;
            break;
        default:
            t.host = u.host();
            break;
    }
    if (t.host.empty()) return client_fail(ErrorKind::Other, "URL without a host: \"" + std::string(url) + "\"");
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.https ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    if (u.has_port() && u.port().empty() && !t.host_header.empty() && t.host_header.back() == ':') t.host_header.pop_back();
    t.path = std::string(u.encoded_target());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
    t.origin = scheme + "://" + (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
    return t;
}

// The targets of the URLs this thread sent to last: a client sends to a few URLs over and over,
// and a hit spares parsing the URL and making the target's texts. Entries are shared, so one
// replaced while a request still uses it stays alive for that request.
std::shared_ptr<const Target> cached_target(std::string_view url, std::unexpected<ClientError>* failure) {
    struct Entry {
        std::string url;
        std::shared_ptr<const Target> target;
    };
    using Cache = ThreadMemo<Entry, 8>;
    if (const Entry* e = Cache::find([&](const Entry& e) { return e.target && e.url == url; })) return e->target;
    auto parsed = parse_target(url);
    if (!parsed) {
        *failure = std::unexpected(std::move(parsed.error()));
        return nullptr;
    }
    auto& slot = Cache::oldest();
    slot.url.assign(url);
    slot.target = std::make_shared<const Target>(std::move(*parsed));
    return slot.target;
}

std::optional<std::string> url_origin(std::string_view url) {
    auto target = parse_target(url);
    if (!target) return std::nullopt;
    std::string origin = std::move(target->origin);
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    return origin;
}

}  // namespace vorn::core::http
