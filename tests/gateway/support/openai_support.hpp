#pragma once
// A running gateway (its OpenAI-compatible handler in use) on a manual clock: waits
// between passes advance the clock instead of sleeping, cooldowns are read against it, and
// keep-alive texts come every 40 ms.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "core/time/clock.hpp"
#include "gateway/paths/chat/openai_handler.hpp"
#include "support/gateway_fixture.hpp"
#include "gateway/server/state_options.hpp"

namespace vorn::test {

class OpenAiGateway {
public:
    // One provider "p1" (model "up-model") on the fake upstream; `configure` may change the
    // settings further (providers added with `provider`); `timing` may change the proxy timing
    // further (the upstream time-outs, say).
    explicit OpenAiGateway(std::function<void(OpenAiGateway&, routing::AppConfig&)> configure = {},
                           std::function<void(gateway::ProxyTiming&)> timing_edit = {})
        : g({}, [this, &timing_edit](GatewayFixture&, gateway::GatewayOptions& options) {
              gateway::ProxyTiming& timing = options.proxy.timing;
              timing.clock = &clock;
              timing.sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
                  clock.advance(d);
                  co_return;
              };
              timing.keepalive_interval = std::chrono::milliseconds(40);
              if (timing_edit) timing_edit(timing);
          }) {
        routing::AppConfig cfg = *gateway::current_settings(g.state);
        cfg.providers = {provider("p1", "up-model")};
        cfg.active_provider_id = "p1";
        cfg.failover_enabled = false;
        if (configure) configure(*this, cfg);
        gateway::apply_settings(g.state, cfg);
        EXPECT_TRUE(g.start().has_value());
    }
    ~OpenAiGateway() { g.stop(); }

    routing::ProviderConfig provider(std::string id, std::string model, std::string base_suffix = "/v1") const {
        routing::ProviderConfig p = g.upstream_provider(id, std::move(model));
        p.base_url = g.upstream.origin() + base_suffix;
        p.tool_text_retry_enabled = false;
        return p;
    }

    // A key pool for the provider id with one key.
    void add_pool(std::string provider_id, std::string key) {
        g.state->stores.key_pools.update([&](routing::ApiKeyPoolsFile& f) {
            routing::ApiKeyPool pool;
            pool.id = "pool-" + provider_id;
            pool.name = pool.id;
            pool.provider_id = provider_id;
            routing::ApiKeyEntry entry;
            entry.id = "k1";
            entry.key = std::move(key);
            pool.keys.push_back(std::move(entry));
            f.pools.push_back(std::move(pool));
        });
    }

    void update_settings(const std::function<void(routing::AppConfig&)>& change) {
        routing::AppConfig cfg = *gateway::current_settings(g.state);
        change(cfg);
        gateway::apply_settings(g.state, cfg);
    }

    GatewayFixture::Answer post(std::string_view target, std::string body, core::http::Headers headers = {}) {
        return g.send("POST", target, std::move(headers), std::move(body));
    }

    core::time::ManualClock clock;
    GatewayFixture g;
};

// The parsed JSON of every "data:" line of an event stream ("[DONE]" left out).
inline std::vector<core::json::Value> sse_payloads(std::string_view body) {
    std::vector<core::json::Value> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line == "[DONE]") continue;
        if (auto v = core::json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
}

inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string_view::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// The events that carry the field with that value.
inline std::vector<core::log::Event> with_field(const std::vector<core::log::Event>& events, std::string_view name,
                                                const core::log::FieldValue& value) {
    std::vector<core::log::Event> out;
    for (const auto& e : events)
        for (const auto& f : e.fields)
            if (f.name == name && f.value == value) out.push_back(e);
    return out;
}

inline core::json::Value json_of(std::string_view text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : core::json::Value();
}

// A chat-completions stream with one text delta, usage, finish and [DONE].
inline std::vector<StreamPiece> chat_stream(std::string_view model, std::string_view text) {
    const std::string m(model);
    return {
        {std::chrono::milliseconds(0), R"(data: {"choices":[{"delta":{"role":"assistant","content":")" +
                                           std::string(text) + R"("},"index":0}],"id":"c1","model":")" + m +
                                           "\"}\n\n"},
        {std::chrono::milliseconds(0), R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c1","model":")" +
                                           m + R"(","usage":{"completion_tokens":3,"prompt_tokens":5}})" "\n\n"},
        {std::chrono::milliseconds(0), "data: [DONE]\n\n"},
    };
}

inline std::string chat_json(std::string_view model, std::string_view text) {
    return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":")" + std::string(text) +
           R"(","role":"assistant"}}],"id":"c1","model":")" + std::string(model) +
           R"(","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":5}})";
}

}  // namespace vorn::test
