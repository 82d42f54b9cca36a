#include "gateway/services/notify.hpp"
#include "gateway/server/state.hpp"

#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/client_match.hpp"
#include "gateway/server/server.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

namespace {

using core::json::Value;
namespace http = core::http;

constexpr std::string_view default_title = "VORN";
constexpr std::size_t webhook_body_limit = 1u << 20;

http::Response answer_error(int status, std::string_view message) {
    Value body = Value::object();
    body.set("error", message);
    body.set("ok", false);
    return http::Response::json(status, core::json::write_sorted(body));
}

http::Response answer_ok() { return http::Response::json(200, R"({"ok":true})"); }

}  // namespace

Value webhook_markdown_message(std::string_view title, std::string_view text) {
    std::string h(core::text::trim(title));
    if (h.empty()) h = default_title;
    std::string t(core::text::trim(text));
    if (t.empty()) t = h;
    Value markdown = Value::object();
    markdown.set("text", t);
    markdown.set("title", h);
    Value msg = Value::object();
    msg.set("markdown", std::move(markdown));
    msg.set("msgtype", "markdown");
    return msg;
}

asio::awaitable<http::Response> notify_route(GatewayState state, const http::Request& request) {
    auto parsed = core::json::parse(request.body);
    if (!parsed) co_return gateway_error_response(400, "请求体不是合法的 JSON：" + parsed.error().text());

    SettingsPtr settings = co_await settings_snapshot(state);
    auto keys = enabled_client_key_texts(client_keys_snapshot(state));
    PeerInfo peer = peer_info(request);
    auto locals = settings->allow_lan_access ? local_interface_addresses() : std::vector<std::string>{};
    if (decide_access(request.headers, peer, *settings, keys, locals) != AccessVerdict::Allow)
        co_return answer_error(401, "invalid gateway api key");
    (void)match_client_key(state, request.headers, keys, peer);

    const auto& rules = settings->workspace_rules;
    if (!rules.notify_enabled) co_return answer_error(503, "webhook notify is disabled");
    std::string url(core::text::trim(rules.notify_webhook));
    if (url.empty()) co_return answer_error(503, "webhook is empty");

    const Value& body = *parsed;
    const std::string* title = body.is_object() ? body.get_string("title") : nullptr;
    const std::string* text = body.is_object() ? body.get_string("text") : nullptr;
    std::string raw_title = title ? *title : std::string(default_title);
    std::string raw_text = text ? *text : raw_title;
    Value message = webhook_markdown_message(raw_title, raw_text);

    http::ClientRequest call;
    call.method = "POST";
    call.url = url;
    call.headers.add("content-type", "application/json");
    call.body = core::json::write_sorted(message);
    call.timeouts.connect = notify_time_limit;
    call.timeouts.head = notify_time_limit;
    call.timeouts.total = notify_time_limit;
    auto sent = co_await state->upstream.http_client->send(std::move(call));
    if (!sent) co_return answer_error(502, "webhook 请求失败");
    int status = sent->status();
    auto read = co_await sent->read_all(webhook_body_limit);
    std::string answer = read ? std::move(*read) : std::string();

    if (status < 200 || status > 299)
        co_return answer_error(502, "webhook 返回 HTTP " + std::to_string(status) + ": " + answer);
    if (auto v = core::json::parse(answer); v && v->is_object()) {
        const Value* code = v->find("errcode");
        auto n = code ? code->as_i64() : std::nullopt;
        if (n && *n != 0) {
            const std::string* msg = v->get_string("errmsg");
            co_return answer_error(502, "webhook errcode=" + std::to_string(*n) + ": " + (msg ? *msg : "unknown"));
        }
    }
    co_return answer_ok();
}

http::Handler notify_handler(GatewayState state) {
    return [state](http::Request& request) { return notify_route(state, request); };
}

}  // namespace vorn::gateway
