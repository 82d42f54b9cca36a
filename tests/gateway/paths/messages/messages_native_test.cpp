// The native way of the messages path, end to end against the fake upstream: the pass-through
// request, the fallback to the adapter on 404 and 405, the cache of bases that refused, and
// the choice of the way.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/support/messages_support.hpp"

namespace {

using vorn::routing::AnthropicAccessMode;
using vorn::routing::ProviderConfig;
using vorn::routing::ProviderProtocol;
using vorn::test::chat_answer_json;
using vorn::test::MessagesGateway;
using vorn::test::ScriptedResponse;
namespace gw = vorn::gateway;
namespace json = vorn::core::json;
namespace log = vorn::core::log;

constexpr std::string_view anthropic_answer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"up-claude","content":[{"type":"text","text":"native hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})";
constexpr std::string_view request_body =
    R"({"model":"claude-sonnet","max_tokens":32,"messages":[{"role":"user","content":"hi"}]})";

const vorn::core::http::Headers claude_code_headers{
    {"user-agent", "claude-cli/2.0.1 (external, cli)"},
    {"authorization", "Bearer mint-proxy-tok"},
    {"anthropic-version", "2023-01-01"},
    {"anthropic-beta", "tools-2024-05-16"},
};

TEST(MessagesNative, AnthropicProviderGetsThePassThroughRequest) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("a1", "up-claude", ProviderProtocol::Anthropic)});
    m.g.upstream.push(ScriptedResponse::json(200, std::string(anthropic_answer)));

    auto answer = m.post(std::string(request_body), claude_code_headers, "/v1/messages?beta=true");
    ASSERT_EQ(answer.status, 200);
    auto v = json::parse(answer.body);
    ASSERT_TRUE(v.has_value()) << answer.body;
    EXPECT_EQ(v->pointer("/content/0/text")->as_string(), "native hi");
    EXPECT_EQ(v->find("model")->as_string(), "claude-sonnet");

    auto got = m.g.upstream.last_request();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, "/v1/messages");
    EXPECT_EQ(got->headers.get_or("x-api-key", ""), "sk-upstream-a1");
    EXPECT_EQ(got->headers.get_or("anthropic-version", ""), "2023-06-01");
    EXPECT_EQ(got->headers.get_all("anthropic-version").size(), 1u);
    EXPECT_EQ(got->headers.get_or("anthropic-beta", ""), "tools-2024-05-16");
    EXPECT_FALSE(got->headers.contains("authorization"));
    EXPECT_EQ(got->headers.get_or("accept-encoding", ""), "identity");
    auto sent = json::parse(got->body).value();
    EXPECT_EQ(sent.find("model")->as_string(), "up-claude");
    EXPECT_EQ(*sent.find("max_tokens")->as_u64(), 32u);
}

TEST(MessagesNative, NotFoundFallsBackToTheAdapterInTheSameAttempt) {
    log::CaptureSink capture;
    MessagesGateway m;
    m.use({m.g.upstream_provider("a1", "up-claude", ProviderProtocol::Anthropic)});
    m.g.upstream.push(ScriptedResponse::json(404, R"({"error":"not here"})"));
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("via adapter")));

    auto answer = m.post(std::string(request_body), claude_code_headers);
    ASSERT_EQ(answer.status, 200);
    auto v = json::parse(answer.body);
    ASSERT_TRUE(v.has_value()) << answer.body;
    EXPECT_EQ(v->pointer("/content/0/text")->as_string(), "via adapter");
    EXPECT_EQ(v->find("model")->as_string(), "claude-sonnet");

    auto reqs = m.g.upstream.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[1].headers.get_or("authorization", ""), "Bearer sk-upstream-a1");
    EXPECT_FALSE(reqs[1].headers.contains("anthropic-beta"));
    auto warned = capture.find(log::Level::Warn, "anthropic native /v1/messages 不支持, fallback to openai adapter");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].field("client"), nullptr);
    auto last = m.g.state->records.last_proxy.read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->mode, "openai_adapter");
    EXPECT_TRUE(m.g.state->control.read().derived_cache.contains("a1"));

    // An Anthropic-protocol candidate is tried natively again on the next request.
    m.g.upstream.push(ScriptedResponse::json(200, std::string(anthropic_answer)));
    answer = m.post(std::string(request_body), claude_code_headers);
    EXPECT_EQ(m.g.upstream.last_request()->path, "/v1/messages");
}

TEST(MessagesNative, VendorBaseGoesNativeForKnownClientsUntilItRefuses) {
    MessagesGateway m([](vorn::test::GatewayFixture& f, std::string_view provider) -> std::optional<std::string> {
        if (provider == "vendorx") return f.upstream.origin() + "/vendor/anthropic";
        return std::nullopt;
    });
    const std::string native_origin = m.g.upstream.origin() + "/vendor/anthropic";
    ProviderConfig p = m.g.upstream_provider("v1", "vendor-model");
    p.provider = "vendorx";
    m.use({p});

    // Without a user-agent: the adapter.
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("adapter")));
    m.post(std::string(request_body));
    EXPECT_EQ(m.g.upstream.last_request()->path, "/v1/chat/completions");

    // Claude Code: native at the vendor's Anthropic base; the 405 falls back and is remembered.
    m.g.upstream.push(ScriptedResponse::json(405, R"({"error":"method"})"));
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("fallback")));
    auto answer = m.post(std::string(request_body), claude_code_headers);
    auto reqs = m.g.upstream.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].path, "/vendor/anthropic/v1/messages");
    EXPECT_EQ(reqs[2].path, "/v1/chat/completions");
    EXPECT_NE(answer.body.find("fallback"), std::string::npos) << answer.body;

    // Later Claude Code requests take the adapter for this candidate ...
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("later")));
    m.post(std::string(request_body), claude_code_headers);
    EXPECT_EQ(m.g.upstream.last_request()->path, "/v1/chat/completions");

    // ... until the settings are replaced.
    gw::apply_settings(m.g.state, *gw::current_settings(m.g.state));
    m.g.upstream.push(ScriptedResponse::json(200, std::string(anthropic_answer)));
    m.post(std::string(request_body), claude_code_headers);
    EXPECT_EQ(m.g.upstream.last_request()->path, "/vendor/anthropic/v1/messages");
}

TEST(MessagesNative, ForceNativeSkipsCandidatesWithoutAnthropicBase) {
    log::CaptureSink capture;
    MessagesGateway m;
    m.use({m.g.upstream_provider("o1", "m1"), m.g.upstream_provider("o2", "m2")},
          [](vorn::routing::AppConfig& cfg) { cfg.anthropic_access_mode = AnthropicAccessMode::Anthropic; });
    auto answer = m.post(std::string(request_body), claude_code_headers);
    ASSERT_EQ(answer.status, 200);
    auto text = std::string(gw::notice_text(gw::NoticeKind::UpstreamDown));
    EXPECT_EQ(answer.body, json::write_sorted(gw::notice_messages_json("claude-sonnet", text)));
    EXPECT_EQ(m.g.upstream.request_count(), 0u);
    EXPECT_EQ(capture.find(log::Level::Warn, "force-native mode skipped provider").size(), 2u);
}

TEST(MessagesNative, ForcedNativeRefusalIsClassifiedNotFallenBack) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("a1", "up-claude", ProviderProtocol::Anthropic)},
          [](vorn::routing::AppConfig& cfg) { cfg.anthropic_access_mode = AnthropicAccessMode::Anthropic; });
    m.g.upstream.push(ScriptedResponse::json(404, R"({"error":"not here"})"));
    auto answer = m.post(std::string(request_body), claude_code_headers);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
    EXPECT_NE(answer.body.find("msg_vorn_notice"), std::string::npos) << answer.body;
}

TEST(MessagesNative, LongFailedBodyIsClassifiedFromItsStatusAlone) {
    log::CaptureSink capture;
    MessagesGateway m;
    m.use({m.g.upstream_provider("a1", "up-claude", ProviderProtocol::Anthropic),
           m.g.upstream_provider("o2", "m2")});
    // A context-length complaint that would end the request, but in a body above 64 KiB.
    std::string body = R"({"error":{"message":"prompt is too long: context length exceeded")" +
                       std::string(70 * 1024, ' ') + "\"}}";
    m.g.upstream.push(ScriptedResponse::json(400, body));
    auto answer = m.post(std::string(request_body), claude_code_headers);
    ASSERT_EQ(answer.status, 200);
    auto text = std::string(gw::notice_text(gw::NoticeKind::BadRequest));
    EXPECT_EQ(answer.body, json::write_sorted(gw::notice_messages_json("claude-sonnet", text)));
    auto logged = capture.find(log::Level::Warn, "provider returned anthropic error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*logged[0].field("body")), "");
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
}

// The way table: (mode, protocol, provider, native base, client known, refused before) -> way.
TEST(MessagesWay, ChoiceTable) {
    struct Row {
        AnthropicAccessMode mode;
        ProviderProtocol protocol;
        std::string provider;
        bool base, client, refused;
        gw::MessagesWay way;
    };
    using W = gw::MessagesWay;
    const AnthropicAccessMode A = AnthropicAccessMode::Auto, O = AnthropicAccessMode::OpenAi,
                              N = AnthropicAccessMode::Anthropic;
    const ProviderProtocol oa = ProviderProtocol::OpenAi, an = ProviderProtocol::Anthropic;
    const std::vector<Row> rows = {
        {N, oa, "x", false, true, false, W::Skip},
        {N, oa, "x", true, false, true, W::Native},
        {N, an, "x", true, false, false, W::Native},
        {O, an, "x", true, true, false, W::Adapter},
        {A, oa, "Moonshot", true, true, false, W::Adapter},
        {A, an, "moonshot", true, true, false, W::NativeWithFallback},
        {A, an, "x", true, false, true, W::NativeWithFallback},
        {A, oa, "x", true, true, false, W::NativeWithFallback},
        {A, oa, "x", true, true, true, W::Adapter},
        {A, oa, "x", true, false, false, W::Adapter},
        {A, oa, "x", false, true, false, W::Adapter},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ProviderConfig c;
        c.protocol = r.protocol;
        c.provider = r.provider;
        EXPECT_EQ(gw::choose_messages_way(r.mode, c, r.base, r.client, r.refused), r.way) << "row " << i;
    }
}

TEST(MessagesWay, NativeBase) {
    ProviderConfig c;
    c.base_url = "http://h/anthropic";
    c.protocol = ProviderProtocol::Anthropic;
    EXPECT_EQ(gw::native_base_for(c), "http://h/anthropic");
    c.protocol = ProviderProtocol::OpenAi;
    c.provider = "deepseek";
    EXPECT_EQ(gw::native_base_for(c), "https://api.deepseek.com/anthropic");
    c.provider = "DeepSeek";
    EXPECT_EQ(gw::native_base_for(c), std::nullopt);
    c.provider = "stepfun";
    EXPECT_EQ(gw::native_base_for(c), std::nullopt);
}

}  // namespace
