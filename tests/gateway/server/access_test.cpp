// The access decision as one table: peer x listen host x key presented x Host x Origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/text/text.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/client_label.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/settings.hpp"

namespace gw = vorn::gateway;
using vorn::core::http::Headers;

namespace {

constexpr const char* K = "gw-key-123456";
constexpr const char* B = "mint-proxy-tok";
constexpr const char* C = "client-key-9876";

struct Row {
    const char* peer;  // "" for none
    bool lan;
    const char* host_setting;
    const char* gateway_key;  // setting
    const char* key;          // presented (nullptr: none)
    const char* host_header;  // nullptr: none
    const char* origin;       // nullptr: none
    gw::AccessVerdict verdict;
};

TEST(Access, DecisionTable) {
    using V = gw::AccessVerdict;
    const Row rows[] = {
        // Loopback peer, loopback-only gateway.
        {"127.0.0.1", false, "127.0.0.1", K, nullptr, "127.0.0.1:8787", nullptr, V::Allow},
        {"127.8.9.10", false, "127.0.0.1", K, nullptr, "localhost:8787", nullptr, V::Allow},
        {"127.0.0.1", false, "127.0.0.1", K, "wrong", nullptr, nullptr, V::DenyKey},
        {"127.0.0.1", false, "127.0.0.1", K, "", nullptr, nullptr, V::DenyKey},
        {"127.0.0.1", false, "127.0.0.1", K, K, nullptr, nullptr, V::Allow},
        {"127.0.0.1", false, "127.0.0.1", K, B, nullptr, nullptr, V::Allow},
        {"127.0.0.1", false, "127.0.0.1", K, C, nullptr, nullptr, V::Allow},
        {"::1", false, "127.0.0.1", K, nullptr, "[::1]:8787", nullptr, V::Allow},
        // Web pages and DNS rebinding: keyless or built-in key refused, the real key passes.
        {"127.0.0.1", false, "127.0.0.1", K, nullptr, "127.0.0.1:8787", "http://evil.example", V::DenyBrowser},
        {"127.0.0.1", false, "127.0.0.1", K, B, "127.0.0.1:8787", "http://evil.example", V::DenyBrowser},
        {"127.0.0.1", false, "127.0.0.1", K, K, "127.0.0.1:8787", "http://evil.example", V::Allow},
        {"127.0.0.1", false, "127.0.0.1", K, nullptr, "evil.example", nullptr, V::DenyBrowser},
        {"127.0.0.1", false, "127.0.0.1", K, nullptr, "127.0.0.1", "null", V::DenyBrowser},
        {"127.0.0.1", false, "127.0.0.1", K, nullptr, "127.0.0.1", "http://localhost:3000", V::Allow},
        {"127.0.0.1", false, "127.0.0.1", K, C, "evil.example", "http://evil.example", V::Allow},
        // Loopback peer, LAN gateway: a key is always needed; B only when it is the gateway key.
        {"127.0.0.1", true, "127.0.0.1", K, nullptr, nullptr, nullptr, V::DenyKey},
        {"127.0.0.1", true, "127.0.0.1", K, B, nullptr, nullptr, V::DenyKey},
        {"127.0.0.1", true, "127.0.0.1", K, K, nullptr, nullptr, V::Allow},
        {"127.0.0.1", false, "0.0.0.0", "", B, nullptr, nullptr, V::Allow},
        // LAN peer: K or an enabled client key, never B, whatever the settings say.
        {"192.168.1.20", true, "127.0.0.1", K, K, "192.168.1.5:8787", nullptr, V::Allow},
        {"192.168.1.20", true, "127.0.0.1", K, C, "192.168.1.5:8787", nullptr, V::Allow},
        {"192.168.1.20", true, "127.0.0.1", K, nullptr, "192.168.1.5:8787", nullptr, V::DenyKey},
        {"192.168.1.20", true, "127.0.0.1", "", B, "192.168.1.5:8787", nullptr, V::DenyKey},
        {"192.168.1.20", true, "127.0.0.1", B, B, "192.168.1.5:8787", nullptr, V::DenyKey},
        // LAN turned off without a restart: LAN peers still need a key.
        {"192.168.1.20", false, "127.0.0.1", K, nullptr, "192.168.1.5:8787", nullptr, V::DenyKey},
        {"192.168.1.20", false, "127.0.0.1", K, K, "192.168.1.5:8787", nullptr, V::Allow},
        // No peer address at all counts as not loopback.
        {"", false, "127.0.0.1", K, nullptr, nullptr, nullptr, V::DenyKey},
        {"", false, "127.0.0.1", K, K, nullptr, nullptr, V::Allow},
    };
    vorn::routing::ClientKeysFile keys;
    keys.keys.push_back(vorn::routing::ClientKey{});
    keys.keys.back().key = std::string("  ") + C + " ";
    keys.keys.back().enabled = true;
    keys.keys.push_back(vorn::routing::ClientKey{});
    keys.keys.back().key = "disabled-key-000";
    keys.keys.back().enabled = false;
    auto texts = gw::enabled_client_key_texts(keys);
    ASSERT_EQ(texts.size(), 1u);
    const std::vector<std::string> locals{"192.168.1.5"};

    for (const auto& r : rows) {
        vorn::routing::AppConfig cfg;
        cfg.allow_lan_access = r.lan;
        cfg.host = r.host_setting;
        cfg.gateway_client_api_key = r.gateway_key;
        Headers h;
        if (r.key) h.add("x-api-key", r.key);
        if (r.host_header) h.add("host", r.host_header);
        if (r.origin) h.add("origin", r.origin);
        gw::PeerInfo peer;
        peer.present = *r.peer != '\0';
        peer.address = r.peer;
        peer.loopback = peer.address.rfind("127.", 0) == 0 || peer.address == "::1";
        EXPECT_EQ(gw::decide_access(h, peer, cfg, texts, locals), r.verdict)
            << "peer=" << r.peer << " lan=" << r.lan << " key=" << (r.key ? r.key : "-")
            << " host=" << (r.host_header ? r.host_header : "-") << " origin=" << (r.origin ? r.origin : "-");
    }
}

TEST(Access, PresentedKey) {
    struct Case {
        Headers headers;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {{{"authorization", "Bearer   sk-1  "}}, "sk-1"},
        {{{"authorization", "bearer sk-2"}}, "sk-2"},
        {{{"authorization", "BEARER sk-3"}}, std::nullopt},
        {{{"authorization", "Bearer"}}, std::nullopt},
        {{{"x-api-key", "  "}}, ""},
        {{{"x-api-key", "k\x01"}, {"authorization", "Bearer sk"}}, std::nullopt},
        {{{"x-api-key", "a"}, {"authorization", "Bearer b"}}, "a"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::inbound_api_key(c.headers), c.key);
}

// The key and the identity read in one walk over the headers and the key part of the decision,
// held to the reading by name (`Headers::get`) and to the rules as plain comparisons, over generated requests
// and settings (fixed seed): names in any letter case and repeated, look-alike names, blanks and
// control bytes in values, the built-in key as the gateway key, listen hosts and peers of each kind.
TEST(Access, KeyDecisionMatchesTheRulesOverGeneratedRequests) {
    auto by_name = [](const Headers& h) -> std::optional<std::string_view> {
        if (auto v = h.get("x-api-key")) {
            if (!gw::visible_ascii(*v)) return std::nullopt;
            return vorn::core::text::trim(*v);
        }
        if (auto a = h.get("authorization")) {
            if (!gw::visible_ascii(*a)) return std::nullopt;
            std::string_view t = vorn::core::text::trim(*a);
            if (t.size() < 7 || (t.substr(0, 7) != "Bearer " && t.substr(0, 7) != "bearer ")) return std::nullopt;
            return vorn::core::text::trim(t.substr(7));
        }
        return std::nullopt;
    };
    std::mt19937 rng(76);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::string> names = {"x-api-key", "X-Api-Key", "X-API-KEY", "authorization", "Authorization",
                                            "AUTHORIZATION", "x-api-kez", "x_api-key", "authorizatio", "cache-control",
                                            "x-api-keyy", "x\rapi-key", "host", "user-agent", "User-Agent",
                                            "x-vorn-client", "X-Forwarded-For"};
    const std::vector<std::string> keys = {K, B, C, "other", ""};
    const std::vector<std::string> shapes = {"{}", " {} ", "Bearer {}", "bearer  {} ", "BEARER {}", "Bearer", "{}\x01",
                                             "Basic {}", "\t{}"};
    const std::vector<std::string> client_keys = {C, "client-two"};
    const std::vector<std::string> hosts = {"127.0.0.1", "0.0.0.0", "192.168.1.5", "localhost"};
    const std::vector<std::string> peers = {"127.0.0.1", "::1", "192.168.1.20", ""};
    for (int round = 0; round < 3000; ++round) {
        Headers h;
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
            std::string value = shapes[pick(shapes.size())];
            const auto at = value.find("{}");
            if (at != std::string::npos) value.replace(at, 2, keys[pick(keys.size())]);
            h.add(names[pick(names.size())], value);
        }
        const auto presented = gw::inbound_api_key(h);
        ASSERT_EQ(presented, by_name(h)) << "round " << round;

        vorn::routing::AppConfig cfg;
        cfg.allow_lan_access = pick(3) == 0;
        cfg.host = hosts[pick(hosts.size())];
        cfg.gateway_client_api_key = std::vector<std::string>{K, B, "", "  " + std::string(K)}[pick(4)];
        gw::PeerInfo peer;
        peer.address = peers[pick(peers.size())];
        peer.present = !peer.address.empty();
        peer.loopback = peer.address == "127.0.0.1" || peer.address == "::1";

        const std::string gateway_key = cfg.gateway_client_api_key.empty() || vorn::core::text::trim(cfg.gateway_client_api_key).empty()
                                            ? std::string(vorn::routing::default_gateway_client_api_key)
                                            : std::string(vorn::core::text::trim(cfg.gateway_client_api_key));
        const auto& p = presented;
        const bool listed = p && std::find(client_keys.begin(), client_keys.end(), *p) != client_keys.end() && !p->empty();
        const bool builtin = p && *p == vorn::routing::default_gateway_client_api_key;
        bool allowed = false;
        if (peer.present && peer.loopback) {
            const bool open = !cfg.allow_lan_access && (cfg.host == "127.0.0.1" || cfg.host == "localhost");
            allowed = open ? (!p || *p == gateway_key || builtin || listed) : (p && (*p == gateway_key || listed));
        } else {
            allowed = p && !builtin && (*p == gateway_key || listed);
        }
        const auto verdict = gw::decide_access(presented, h, peer, cfg, client_keys);
        ASSERT_EQ(verdict != gw::AccessVerdict::DenyKey, allowed) << "round " << round;
        ASSERT_EQ(verdict, gw::decide_access(h, peer, cfg, client_keys)) << "round " << round;

        // The identity read in the same walk: the key, the label and the forwarded address by name.
        const auto id = gw::identify_client(h, client_keys, peer);
        ASSERT_EQ(id.has_value(), listed) << "round " << round;
        if (!id) continue;
        EXPECT_EQ(id->key, *p);
        EXPECT_EQ(id->label, gw::request_client_label(h.get("x-vorn-client"), h.get_or("user-agent", "")));
        if (!peer.present) {
            const auto fwd = h.get("x-forwarded-for");
            const std::string ip = fwd && gw::visible_ascii(*fwd)
                                       ? std::string(vorn::core::text::trim(fwd->substr(0, fwd->find(','))))
                                       : std::string();
            EXPECT_EQ(id->ip, ip);
        }
    }
}

TEST(Access, IdentityLabelAndAddress) {
    const std::vector<std::string> keys{"ck-1"};
    gw::PeerInfo none;
    auto id = gw::identify_client({{"x-api-key", "ck-1"}, {"x-forwarded-for", "10.0.0.1, 10.0.0.2"},
                                   {"user-agent", "claude-cli/2.0 (external)"}},
                                  keys, none);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->ip, "10.0.0.1");
    EXPECT_EQ(id->label, "claude-cli/2.0");
    gw::PeerInfo peer{true, true, "127.0.0.1"};
    id = gw::identify_client({{"x-api-key", "ck-1"}, {"x-forwarded-for", "10.0.0.1"}, {"x-vorn-client", "Me"}}, keys,
                             peer);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->ip, "127.0.0.1");
    EXPECT_EQ(id->label, "Me");
    EXPECT_FALSE(gw::identify_client({{"x-api-key", "other"}}, keys, peer).has_value());
}

// Visible ASCII (tabs allowed) as the byte-by-byte reading decides it, over a table of the
// bytes at each edge and each place in a word, and over generated texts (fixed seed).
TEST(Access, VisibleAsciiMatchesTheByteReading) {
    auto by_byte = [](std::string_view s) {
        for (char c : s) {
            auto b = static_cast<unsigned char>(c);
            if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
        }
        return true;
    };
    const std::string edges[] = {"\t", " ", "~", "\x1f", "\x7f", "\x80", "\xff", "\x00", "\n", "\x21", "\x7e\x7f"};
    for (std::size_t len = 0; len <= 19; ++len)
        for (std::size_t at = 0; at < std::max<std::size_t>(len, 1); ++at)
            for (const std::string& e : edges) {
                std::string s(len, 'a');
                if (len > 0) s.replace(at, 1, e.substr(0, 1));
                EXPECT_EQ(gw::visible_ascii(s), by_byte(s)) << len << " " << at << " " << int(e[0]);
            }
    std::mt19937 rng(76);
    std::uniform_int_distribution<int> pick(0, 9), any(0, 255), shown(0x20, 0x7E), size(0, 40);
    for (int n = 0; n < 20000; ++n) {
        std::string s(static_cast<std::size_t>(size(rng)), ' ');
        for (char& c : s) c = static_cast<char>(pick(rng) == 0 ? any(rng) : pick(rng) == 1 ? '\t' : shown(rng));
        ASSERT_EQ(gw::visible_ascii(s), by_byte(s)) << s;
    }
}

}  // namespace
