// The notify route end to end: the markdown message a fake webhook receives, and the answers
// for webhook success, webhook error codes, error statuses and transport failures.

#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "gateway/services/notify.hpp"
#include "gateway/server/server.hpp"
#include "support/gateway_fixture.hpp"

namespace gw = vorn::gateway;
namespace http = vorn::core::http;
using vorn::test::GatewayFixture;
using vorn::test::ScriptedResponse;

namespace {

struct NotifyGateway {
    explicit NotifyGateway(bool enabled = true, std::string webhook = "") {
        auto cfg = *gw::current_settings(g.state);
        cfg.workspace_rules.notify_enabled = enabled;
        cfg.workspace_rules.notify_webhook = webhook.empty() ? "  " + g.upstream.url("/hook") + " " : webhook;
        gw::apply_settings(g.state, cfg);
        EXPECT_TRUE(g.start().has_value());
    }

    GatewayFixture::Answer notify(std::string body) { return g.send("POST", "/v1/_vorn/notify", {}, std::move(body)); }

    GatewayFixture g;
};

TEST(NotifyMessage, TitleAndTextFallbacks) {
    auto text = [](std::string_view t, std::string_view x) {
        return vorn::core::json::write_sorted(gw::webhook_markdown_message(t, x));
    };
    EXPECT_EQ(text("", ""), R"({"markdown":{"text":"VORN","title":"VORN"},"msgtype":"markdown"})");
    EXPECT_EQ(text("  Done  ", "   "), R"({"markdown":{"text":"Done","title":"Done"},"msgtype":"markdown"})");
    EXPECT_EQ(text(" T ", "\n body \n"), R"({"markdown":{"text":"body","title":"T"},"msgtype":"markdown"})");
}

TEST(NotifyRoute, PostsTheMarkdownMessage) {
    struct Case {
        std::string body;
        std::string sent;
    };
    const Case cases[] = {
        {"{}", R"({"markdown":{"text":"VORN","title":"VORN"},"msgtype":"markdown"})"},
        {R"({"title":"  Done  ","text":"   "})", R"({"markdown":{"text":"Done","title":"Done"},"msgtype":"markdown"})"},
        {R"({"title":5,"text":"hi"})", R"({"markdown":{"text":"hi","title":"VORN"},"msgtype":"markdown"})"},
        {R"({"title":"构建完成"})", R"({"markdown":{"text":"构建完成","title":"构建完成"},"msgtype":"markdown"})"},
        {R"([1,2])", R"({"markdown":{"text":"VORN","title":"VORN"},"msgtype":"markdown"})"},
    };
    NotifyGateway n;
    for (const auto& c : cases) {
        n.g.upstream.push(ScriptedResponse::json(200, R"({"errcode":0,"errmsg":"ok"})"));
        auto a = n.notify(c.body);
        EXPECT_EQ(a.status, 200) << c.body;
        EXPECT_EQ(a.body, R"({"ok":true})");
        auto got = n.g.upstream.last_request();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->method, "POST");
        EXPECT_EQ(got->path, "/hook");
        EXPECT_EQ(got->body, c.sent) << c.body;
        EXPECT_EQ(got->headers.get_or("content-type", ""), "application/json");
    }
}

TEST(NotifyRoute, WebhookAnswers) {
    struct Case {
        ScriptedResponse webhook;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {ScriptedResponse::json(200, R"({"errcode":310000,"errmsg":"e"})"), 502,
         R"({"error":"webhook errcode=310000: e","ok":false})"},
        {ScriptedResponse::json(200, R"({"errcode":-1})"), 502, R"({"error":"webhook errcode=-1: unknown","ok":false})"},
        {ScriptedResponse::json(200, R"({"errcode":7,"errmsg":3})"), 502,
         R"({"error":"webhook errcode=7: unknown","ok":false})"},
        {ScriptedResponse::json(200, R"({"errcode":0})"), 200, R"({"ok":true})"},
        {ScriptedResponse::json(200, R"({"errcode":1.5})"), 200, R"({"ok":true})"},
        {ScriptedResponse::json(200, R"({"errcode":"12"})"), 200, R"({"ok":true})"},
        {ScriptedResponse::json(200, R"({"errcode":18446744073709551615})"), 200, R"({"ok":true})"},
        {ScriptedResponse::text(200, "fine, not json"), 200, R"({"ok":true})"},
        {ScriptedResponse::text(204, ""), 200, R"({"ok":true})"},
        {ScriptedResponse::text(404, "no such hook"), 502, R"({"error":"webhook 返回 HTTP 404: no such hook","ok":false})"},
        {ScriptedResponse::json(500, R"({"errcode":1})"), 502,
         R"({"error":"webhook 返回 HTTP 500: {\"errcode\":1}","ok":false})"},
    };
    NotifyGateway n;
    for (const auto& c : cases) {
        n.g.upstream.push(c.webhook);
        auto a = n.notify("{}");
        EXPECT_EQ(a.status, c.status) << c.webhook.body;
        EXPECT_EQ(a.body, c.answer);
    }
}

TEST(NotifyRoute, DisabledEmptyAndUnreachableWebhooks) {
    {
        NotifyGateway n(false);
        auto a = n.notify("{}");
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, R"({"error":"webhook notify is disabled","ok":false})");
        EXPECT_EQ(n.g.upstream.request_count(), 0u);
    }
    {
        NotifyGateway n(true, " \t ");
        auto a = n.notify("{}");
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, R"({"error":"webhook is empty","ok":false})");
    }
    {
        // Port 9 on loopback: nothing listens there.
        NotifyGateway n(true, "http://127.0.0.1:9/hook");
        auto a = n.notify("{}");
        EXPECT_EQ(a.status, 502);
        EXPECT_EQ(a.body, R"({"error":"webhook 请求失败","ok":false})");
    }
}

TEST(NotifyRoute, BodyThatIsNotJsonIsRefused) {
    NotifyGateway n;
    auto a = n.notify("title=x");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(n.g.upstream.request_count(), 0u);
}

TEST(NotifyRoute, OwnAccessCheckRefusesRemotePeerWithoutKey) {
    NotifyGateway n;
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/v1/_vorn/notify";
    req.body = "{}";
    req.peer.address = "10.1.2.3";
    req.peer.loopback = false;
    auto a = n.g.runtime.block_on(gw::notify_route(n.g.state, req));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"error":"invalid gateway api key","ok":false})");
    EXPECT_EQ(n.g.upstream.request_count(), 0u);
}

}  // namespace
