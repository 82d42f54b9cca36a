/*
 * Decides whether a request may use the gateway, and names the client behind a client key. One
 * walk over the headers collects views, presented_key picks the key from them, and the key is
 * compared with the gateway key in force and with the client keys. decide_access joins this with
 * the peer and the listen host into a verdict, then applies the Host and Origin checks to requests
 * that carry no key or the built-in one. Key views point into the headers or the settings, so
 * those must outlive them.
 */
#include "gateway/server/access.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "core/thread_memo.hpp"
#include "gateway/server/client_label.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/settings.hpp"
#include "routing/settings/address.hpp"

namespace vorn::gateway {

namespace {

using core::text::trim;

// Host text without its port and IPv6 brackets, lower-cased.
std::string bare_host(std::string_view host) {
    host = trim(host);
    std::string_view h = host;
    // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
    // "::1". Without brackets, exactly one colon marks a port, so "LocalHost:3000" gives
    // "localhost", while a bare "::1" has two and stays whole.
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        h = h.substr(0, h.find(':'));
    }
    return core::text::ascii_lower(h);
}

bool is_loopback_address(std::string_view h) {
    if (h == "::1") return true;
    in_addr v4{};
    std::string text(h);
    // inet_pton needs a terminated string, hence the copy, and stores the address in network
    // order, hence ntohl. The top byte alone decides, so the whole 127 block counts: 0x7F000001 >>
    // 24 is 127.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// An empty name counts as loopback here; origin_allowed rules that case out for itself.
bool is_loopback_name(std::string_view h) { return h.empty() || h == "localhost" || is_loopback_address(h); }

// A request without a Host header passes. With LAN access on, the host must equal one of the
// listed addresses as text, so a machine name other than localhost is refused.
bool host_allowed(const core::http::Headers& headers, bool lan, const std::vector<std::string>& local_addresses) {
    auto host = headers.get("host");
    if (!host) return true;
    std::string h = bare_host(*host);
    if (is_loopback_name(h)) return true;
    if (lan) return std::find(local_addresses.begin(), local_addresses.end(), h) != local_addresses.end();
    return false;
}

// A missing Origin passes, but one that is present must be an http or https origin on a loopback
// name, whatever the LAN setting. An Origin of "null" has neither scheme and is refused.
bool origin_allowed(const core::http::Headers& headers) {
    auto origin = headers.get("origin");
    if (!origin) return true;
    std::string_view o = trim(*origin);
    std::string_view rest;
    if (core::text::ascii_istarts_with(o, "http://")) rest = o.substr(7);
    else if (core::text::ascii_istarts_with(o, "https://")) rest = o.substr(8);
    else return false;
    // Cuts off a path before the port is removed: "localhost:5173/x" becomes "localhost:5173", and
    // bare_host then gives "localhost". Without a slash the whole text stays.
    rest = rest.substr(0, rest.find('/'));
    std::string h = bare_host(rest);
    return !h.empty() && is_loopback_name(h);
}

// Keys are compared in constant time, and every entry of a list is compared, so the time
// taken tells nothing about how much of a key matched or which entry did.
bool same_key(std::string_view presented, std::string_view known) {
    return core::crypto::constant_time_equal(presented, known);
}

bool in_list(std::string_view key, const std::vector<std::string>& list) {
    bool found = false;
    // found stands on the right of || because on the left it would short-circuit and skip the
    // comparisons after a match. Empty entries are passed over, so an empty presented key matches
    // none of them.
    for (const auto& k : list) found = (!k.empty() && same_key(key, k)) || found;
    return found;
}

// Whether a header name is `lower` (lower-case letters and '-') in any letter case, as
// core::http::iequals compares them.
bool is_name(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto l = static_cast<unsigned char>(lower[i]);
        // Setting bit 0x20 lower-cases an ASCII letter: 'K' is 0x4B and becomes 0x6B, 'k'. The
        // range test on l keeps this to letters; without it byte 0x0D would become 0x2D and pass
        // for '-'.
        if (c != l && !(l >= 'a' && l <= 'z' && (c | 0x20) == l)) return false;
    }
    return true;
}

// `trim` of a text of visible ASCII (tabs allowed): its only white space is spaces and tabs.
std::string_view trim_visible(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the gateway key in force is the built-in default (compared once per key text, on the
// settings' text alone).
bool is_builtin_key(std::string_view key) {
    struct Last {
        // Tells a fresh entry from one filled for an empty key, since both hold an empty key text.
        bool known = false;
        std::string key;
        bool builtin = false;
    };
    return core::ThreadMemo<Last>::find_or_make([&](const Last& last) { return last.known && last.key == key; },
                                                [&](Last& last) {
                                                    last.key.assign(key);
                                                    last.builtin = same_key(key, routing::default_gateway_client_api_key);
                                                    last.known = true;
                                                })
        .builtin;
}

}  // namespace

namespace {

// The headers the key and the identity are read from, the first of each name, found in one walk.
struct KeyHeaders {
    std::optional<std::string_view> api_key;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> client;      // x-vorn-client
    std::optional<std::string_view> user_agent;
    std::optional<std::string_view> forwarded;   // x-forwarded-for
};

// Without identity the walk may stop at the first x-api-key and leave later slots unset. With
// identity it runs to the end, because the client headers can stand after the key. The views are
// valid as long as the headers.
KeyHeaders key_headers(const core::http::Headers& headers, bool identity) {
    KeyHeaders out;
    const auto first = [](std::optional<std::string_view>& slot, std::string_view value) {
        if (!slot) slot = value;
    };
    for (const core::http::HeaderView h : headers) {
        if (is_name(h.name, "x-api-key")) {
            first(out.api_key, h.value);
            if (!identity) break;  // an `x-api-key` anywhere wins
        } else if (is_name(h.name, "authorization")) {
            first(out.authorization, h.value);
        } else if (identity) {
            if (is_name(h.name, "x-vorn-client")) first(out.client, h.value);
            else if (is_name(h.name, "user-agent")) first(out.user_agent, h.value);
            else if (is_name(h.name, "x-forwarded-for")) first(out.forwarded, h.value);
        }
    }
    return out;
}

std::optional<std::string_view> presented_key(const KeyHeaders& h) {
    // An x-api-key that is present settles the result: if its value is not visible ASCII there is
    // no key, and authorization is not tried instead. A blank value gives an empty key, which
    // differs from none.
    if (h.api_key) {
        if (!visible_ascii(*h.api_key)) return std::nullopt;
        return trim_visible(*h.api_key);
    }
    if (h.authorization) {
        if (!visible_ascii(*h.authorization)) return std::nullopt;
        std::string_view t = trim_visible(*h.authorization);
        // The prefix is seven characters with its space, and trimming has already run: "Bearer
        // abc" gives "abc", while "Bearer " shrinks to six characters and gives no key. Only the
        // two spellings below are accepted.
        if (t.size() < 7) return std::nullopt;
        if (t.substr(0, 7) != "Bearer " && t.substr(0, 7) != "bearer ") return std::nullopt;
        return trim_visible(t.substr(7));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> inbound_api_key(const core::http::Headers& headers) {
    return presented_key(key_headers(headers, false));
}

namespace {

// The gateway key in force, as a view into the settings (or the built-in default).
std::string_view gateway_key_in_force(const routing::AppConfig& settings) {
    const std::string& set = settings.gateway_client_api_key;
    // A key that starts and ends in a visible ASCII byte other than a space is trimmed already.
    const auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
    std::string_view k = !set.empty() && plain(set.front()) && plain(set.back()) ? std::string_view(set) : trim(set);
    // A setting of nothing but white space trims to empty and falls back to the default like an
    // unset one.
    return k.empty() ? std::string_view(routing::default_gateway_client_api_key) : k;
}

}  // namespace

// Returns an owned copy, which stays valid after the settings are gone, unlike the view it is made
// from.
std::string effective_gateway_key(const routing::AppConfig& settings) {
    return std::string(gateway_key_in_force(settings));
}

// Disabled and blank keys are dropped and the rest trimmed, in file order. Positions in the result
// can therefore differ from positions in keys.keys: if the first of three is disabled, the second
// lands at index 0.
std::vector<std::string> enabled_client_key_texts(const routing::ClientKeysFile& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys.keys) {
        if (!k.enabled) continue;
        std::string_view t = trim(k.key);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

bool presents_gateway_key(const core::http::Headers& headers, const routing::AppConfig& settings) {
    return presents_gateway_key(inbound_api_key(headers), settings);
}

bool presents_gateway_key(std::optional<std::string_view> presented, const routing::AppConfig& settings) {
    return presented && same_key(*presented, gateway_key_in_force(settings));
}

namespace {

// The checks on the key a request presents (none: `p` is empty), looked up once per decision.
bool key_authorizes(std::optional<std::string_view> p, const routing::AppConfig& settings,
                    const std::vector<std::string>& client_keys) {
    if (!p) return false;
    if (same_key(*p, gateway_key_in_force(settings))) return true;
    return in_list(*p, client_keys);
}

bool listens_on_loopback(const routing::AppConfig& settings) {
    // With LAN access on, the configured host is ignored and the wildcard address is judged in its
    // place.
    const std::string_view listen = settings.allow_lan_access ? std::string_view("0.0.0.0") : std::string_view(settings.host);
    return routing::settings::is_loopback_host(listen);
}

// The gateway key in force lets in whatever the listen host; the listen host is looked at only
// for the rest.
bool key_authorizes_inbound(std::optional<std::string_view> p, const routing::AppConfig& settings,
                            const std::vector<std::string>& client_keys) {
    // On a loopback listener a request with no key is let in; on another listener it is refused.
    if (!p) return listens_on_loopback(settings);
    if (same_key(*p, gateway_key_in_force(settings))) return true;
    // Accepts the built-in key on a loopback listener even when the settings put a different key
    // in force.
    if (listens_on_loopback(settings) && same_key(*p, routing::default_gateway_client_api_key)) return true;
    return in_list(*p, client_keys);
}

}  // namespace

// A key is required here whatever the listen host, unlike in authorize_inbound, which can admit a
// request without one.
bool authorize_with_key(const core::http::Headers& headers, const routing::AppConfig& settings,
                        const std::vector<std::string>& client_keys) {
    return key_authorizes(inbound_api_key(headers), settings, client_keys);
}

bool authorize_inbound(const core::http::Headers& headers, const routing::AppConfig& settings,
                       const std::vector<std::string>& client_keys) {
    return key_authorizes_inbound(inbound_api_key(headers), settings, client_keys);
}

AccessVerdict decide_access(const core::http::Headers& headers, const PeerInfo& peer, const routing::AppConfig& settings,
                            const std::vector<std::string>& client_keys, const std::vector<std::string>& local_addresses) {
    return decide_access(inbound_api_key(headers), headers, peer, settings, client_keys, local_addresses);
}

// For callers that have already read the key; presented should come from the same headers, since
// Host and Origin are read from them here. Suppose the settings hold their own key and the
// listener is loopback: a loopback peer presenting the built-in key has gateway false and builtin
// true, and goes on to the Host and Origin checks, while a peer elsewhere gets DenyKey. A peer
// that is not present is judged like a remote one.
AccessVerdict decide_access(std::optional<std::string_view> presented, const core::http::Headers& headers,
                            const PeerInfo& peer, const routing::AppConfig& settings,
                            const std::vector<std::string>& client_keys, const std::vector<std::string>& local_addresses) {
    const auto& p = presented;
    const std::string_view gateway_key = gateway_key_in_force(settings);
    const bool gateway = p && same_key(*p, gateway_key);
    // The gateway key presented is the built-in one exactly when the gateway key in force is.
    const bool builtin =
        p && (gateway ? is_builtin_key(gateway_key) : same_key(*p, routing::default_gateway_client_api_key));
    bool allowed = false;
    if (peer.present && peer.loopback) {
        // Judged by the listen host (as authorize_inbound does).
        if (!p) allowed = listens_on_loopback(settings);
        else if (gateway) allowed = true;
        else if (builtin && listens_on_loopback(settings)) allowed = true;
        else allowed = in_list(*p, client_keys);
    } else {
        // As authorize_with_key, and never the built-in key.
        allowed = p && !builtin && (gateway || in_list(*p, client_keys));
    }
    if (!allowed) return AccessVerdict::DenyKey;
    // A key other than the built-in one settles access by itself. Without such a key the Host and
    // Origin must fit as well, so an allowed loopback request with a foreign Origin ends in
    // DenyBrowser. Testing after the key means a refused key is reported as DenyKey whatever these
    // headers say.
    if (!p || builtin) {
        bool lan = settings.allow_lan_access;
        if (!host_allowed(headers, lan, local_addresses) || !origin_allowed(headers)) return AccessVerdict::DenyBrowser;
    }
    return AccessVerdict::Allow;
}

std::vector<std::string> local_interface_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, which leaves host_allowed with loopback names only if this
    // list is passed to it.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs may report an interface without an address, and the family must not be read
        // through a null pointer.
        if (!it->ifa_addr) continue;
        // Sized for the longer IPv6 text, so it holds either family.
        char buf[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf, sizeof buf);
        } else {
            continue;
        }
        // Lower-cased to match bare_host, whose result host_allowed compares with these texts
        // exactly. The text is copied, so it outlives the list freed below.
        out.emplace_back(core::text::ascii_lower(buf));
    }
    freeifaddrs(list);
    return out;
}

// Identifies holders of a listed client key; no key, or a key outside client_keys, gives none. The
// position goes to at only on a match, so the caller's value is untouched otherwise, and at may be
// null.
std::optional<ClientIdentity> identify_client(const core::http::Headers& headers,
                                              const std::vector<std::string>& client_keys, const PeerInfo& peer,
                                              std::size_t* at) {
    const KeyHeaders read = key_headers(headers, true);
    auto p = presented_key(read);
    if (!p) return std::nullopt;
    const auto found = std::find(client_keys.begin(), client_keys.end(), *p);
    if (found == client_keys.end()) return std::nullopt;
    if (at) *at = static_cast<std::size_t>(found - client_keys.begin());
    ClientIdentity id;
    id.key = *p;
    id.label = request_client_label(read.client, read.user_agent.value_or(""));
    // The connection's own address takes precedence; x-forwarded-for is consulted only when no
    // peer is known.
    if (peer.present) {
        id.ip = peer.address;
    } else if (auto fwd = read.forwarded; fwd && visible_ascii(*fwd)) {
        // Takes the first entry of the list: "a, b" gives "a", and a value without a comma is used
        // whole.
        id.ip = std::string(trim(fwd->substr(0, fwd->find(','))));
    }
    return id;
}

}  // namespace vorn::gateway
