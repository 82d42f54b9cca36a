#pragma once
// A running gateway for end-to-end tests: its own temp home and configuration folder, a
// runtime, a fake upstream, the gateway state and its server on a free loopback port.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_options.hpp"
#include "routing/records/settings.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

class GatewayFixture {
public:
    // `configure` edits the settings before they are written to config.toml; the port is 0.
    // `options` edits the gateway's options (proxy timing, vendor lookup) before it is built.
    using OptionsEdit = std::function<void(GatewayFixture&, gateway::GatewayOptions&)>;
    explicit GatewayFixture(std::function<void(routing::AppConfig&)> configure = {}, OptionsEdit options = {});
    ~GatewayFixture();

    // A provider pointing at the fake upstream ("<origin>/v1").
    routing::ProviderConfig upstream_provider(std::string id, std::string model,
                                              routing::ProviderProtocol protocol = routing::ProviderProtocol::OpenAi) const;

    core::Result<std::string> start();
    void stop();

    struct Answer {
        int status = 0;
        core::http::Headers headers;
        std::string body;
    };
    // Sends a request to the gateway (and waits for the whole answer).
    Answer send(std::string method, std::string_view target, core::http::Headers headers = {}, std::string body = {});

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url(std::string_view target) const;

    TempHome home;
    core::Runtime runtime;
    FakeUpstream upstream;
    std::unique_ptr<core::http::Client> client;
    std::filesystem::path config_file;
    gateway::GatewayState state;
};

}  // namespace vorn::test
