#pragma once
// A running gateway (its messages routes in use), providers pointing at the fake
// upstream, and helpers to read Anthropic event streams.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/http/sse.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "gateway/paths/messages/messages_handler.hpp"
#include "gateway/paths/messages/messages_path.hpp"
#include "gateway/server/server.hpp"
#include "support/gateway_fixture.hpp"
#include "gateway/server/state_options.hpp"

namespace vorn::test {

namespace gw = vorn::gateway;
namespace json = vorn::core::json;
namespace http = vorn::core::http;

class MessagesGateway {
public:
    // `vendor_base`: where the gateway looks up the vendors' Anthropic bases (empty: the
    // vendor catalog); it gets the fixture, so it can point at the fake upstream.
    using VendorBase = std::function<std::optional<std::string>(GatewayFixture&, std::string_view provider)>;
    explicit MessagesGateway(VendorBase vendor_base = {})
        : g({}, [vendor_base = std::move(vendor_base)](GatewayFixture& f, gw::GatewayOptions& options) {
              if (!vendor_base) return;
              options.proxy.vendor_anthropic_base = [&f, vendor_base](std::string_view provider) {
                  return vendor_base(f, provider);
              };
          }) {}
    ~MessagesGateway() { g.stop(); }

    // Replaces the providers (the first is active) and starts the gateway. No retry waits.
    void use(std::vector<routing::ProviderConfig> providers,
             const std::function<void(routing::AppConfig&)>& edit = {}) {
        auto cfg = *gw::current_settings(g.state);
        cfg.providers = std::move(providers);
        cfg.active_provider_id = cfg.providers.empty() ? std::nullopt : std::optional(cfg.providers.front().id);
        cfg.failover_enabled = true;
        cfg.upstream_retry_budget_ms = 0;
        cfg.workspace_rules.enabled = false;
        cfg.workspace_rules.docs_enabled = false;
        if (edit) edit(cfg);
        gw::apply_settings(g.state, cfg);
        if (!gw::gateway_server_running(g.state)) {
            auto started = g.start();
            ASSERT_TRUE(started.has_value()) << started.error().message;
        }
    }

    GatewayFixture::Answer post(const std::string& body, http::Headers headers = {},
                                std::string_view target = "/v1/messages") {
        if (!headers.contains("content-type")) headers.add("content-type", "application/json");
        return g.send("POST", target, std::move(headers), body);
    }

    GatewayFixture g;
};

// The events of an Anthropic stream, as (event name, parsed data).
struct ClientEvent {
    std::string name;
    json::Value data;
};

inline std::vector<ClientEvent> parse_events(std::string_view body) {
    http::SseSplitter splitter;
    std::vector<ClientEvent> out;
    auto events = splitter.feed(body);
    if (!events) return out;
    for (auto& e : *events) {
        if (!e.has_data) continue;
        auto v = json::parse(e.data);
        out.push_back({e.event, v ? std::move(*v) : json::Value()});
    }
    return out;
}

inline std::vector<std::string> event_names(const std::vector<ClientEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

// A chat-completions event stream from the data payloads.
inline std::vector<StreamPiece> chat_stream(const std::vector<std::string>& payloads) {
    std::vector<StreamPiece> pieces;
    for (const auto& p : payloads) pieces.push_back({std::chrono::milliseconds(0), "data: " + p + "\n\n"});
    return pieces;
}

inline std::string chat_answer_json(std::string_view text, std::string_view model = "up-model") {
    return R"({"id":"c1","object":"chat.completion","model":")" + std::string(model) +
           R"(","choices":[{"index":0,"message":{"role":"assistant","content":")" + std::string(text) +
           R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5}})";
}

}  // namespace vorn::test
