#include "routing/records/list_ops.hpp"

namespace vorn::routing {

std::vector<std::string> lowercase_all(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(core::text::ascii_lower(t));
    return out;
}

std::string url_host_literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]";
}

std::vector<std::string> listen_urls_for_hosts(const std::vector<std::string>& hosts, std::uint16_t port) {
    std::vector<std::string> out;
    out.reserve(hosts.size());
    for (const auto& h : hosts) out.push_back("http://" + url_host_literal(h) + ":" + std::to_string(port));
    return out;
}

std::string join_content_texts(const std::vector<core::json::Value>& values) {
    std::string out;
    for (const auto& v : values) {
        if (const auto* s = v.if_string()) out += *s;
        else if (const auto* t = v.get_string("text")) out += *t;
    }
    return out;
}

bool lowercase_contains(std::string_view text, std::string_view query) {
    return core::text::to_lower(text).find(query) != std::string::npos;
}

}  // namespace vorn::routing
