// Listen host, client host, client base URL and candidate ports.

#include <gtest/gtest.h>

#include "routing/settings/address.hpp"

using namespace vorn::routing;
using namespace vorn::routing::settings;

namespace {

TEST(AddressRules, Hosts) {
    struct Case {
        const char* host;
        bool lan;
        const char* listen;
        const char* client;
        const char* url;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "0.0.0.0", "127.0.0.1", "http://127.0.0.1:8787"},
        {"0.0.0.0", false, "0.0.0.0", "127.0.0.1", "http://127.0.0.1:8787"},
        {"192.168.1.5", false, "192.168.1.5", "192.168.1.5", "http://192.168.1.5:8787"},
        {"", false, "127.0.0.1", "", "http://:8787"},
        {"::1", false, "::1", "::1", "http://[::1]:8787"},
        {"[::1]", false, "[::1]", "[::1]", "http://[::1]:8787"},
        {"localhost", false, "localhost", "localhost", "http://localhost:8787"},
    };
    for (const auto& c : cases) {
        AppConfig cfg;
        cfg.host = c.host;
        cfg.allow_lan_access = c.lan;
        EXPECT_EQ(listen_host(cfg), c.listen) << c.host;
        EXPECT_EQ(client_host(cfg), c.client) << c.host;
        EXPECT_EQ(client_base_url(cfg), c.url) << c.host;
    }
}

TEST(AddressRules, CandidatePorts) {
    struct Case {
        std::uint16_t port;
        bool fallback;
        std::vector<std::uint16_t> ports;
        std::vector<std::uint16_t> expected;
    };
    const Case cases[] = {
        {8080, true, {8080, 8081, 8081, 8082}, {8080, 8081, 8082}},
        {8080, false, {8081, 8082}, {8080}},
        {8787, true, {}, {8787}},
        {8787, true, {9878, 18887, 28887}, {8787, 9878, 18887, 28887}},
        {9000, true, {9002, 9001, 9002, 9000}, {9000, 9002, 9001}},
    };
    for (const auto& c : cases) {
        AppConfig cfg;
        cfg.port = c.port;
        cfg.port_fallback_enabled = c.fallback;
        cfg.port_fallback_ports = c.ports;
        EXPECT_EQ(candidate_ports(cfg), c.expected);
    }
}

}  // namespace
