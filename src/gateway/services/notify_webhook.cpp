#include "gateway/services/notify_webhook.hpp"

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"

namespace vorn::gateway {

namespace {

using core::json::Value;
namespace http = core::http;

constexpr std::string_view default_title = "VORN";
constexpr std::size_t webhook_body_limit = 1u << 20;

}  // namespace

Value webhook_markdown_message(std::string_view title, std::string_view text) {
    std::string h(core::text::trim(title));
    if (h.empty()) h = default_title;
    std::string t(core::text::trim(text));
    if (t.empty()) t = h;
    Value msg = Value::object();
    Value& markdown = msg.set("markdown", Value::object());
    markdown.set("text", t);
    markdown.set("title", h);
    msg.set("msgtype", "markdown");
    return msg;
}

std::expected<NoticeText, std::string> read_notice(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return std::unexpected(parsed.error().text());
    const Value& doc = *parsed;
    const std::string* title = doc.is_object() ? doc.get_string("title") : nullptr;
    const std::string* text = doc.is_object() ? doc.get_string("text") : nullptr;
    NoticeText notice;
    notice.title = title ? *title : std::string(default_title);
    notice.text = text ? *text : notice.title;
    return notice;
}

http::Response notify_error(int status, std::string_view message) {
    Value body = Value::object();
    body.set("error", message);
    body.set("ok", false);
    return http::Response::json(status, core::json::write_sorted(body));
}

asio::awaitable<http::Response> post_notice(http::Client& client, std::string url, NoticeText notice) {
    http::ClientRequest call;
    call.method = "POST";
    call.url = std::move(url);
    call.headers.add("content-type", "application/json");
    call.body = core::json::write_sorted(webhook_markdown_message(notice.title, notice.text));
    call.timeouts.connect = notify_time_limit;
    call.timeouts.head = notify_time_limit;
    call.timeouts.total = notify_time_limit;
    auto sent = co_await client.send(std::move(call));
    if (!sent) co_return notify_error(502, "webhook 请求失败");
    int status = sent->status();
    auto read = co_await sent->read_all(webhook_body_limit);
    std::string answer = read ? std::move(*read) : std::string();

    if (status < 200 || status > 299)
        co_return notify_error(502, "webhook 返回 HTTP " + std::to_string(status) + ": " + answer);
    if (auto v = core::json::parse(answer); v && v->is_object()) {
        const Value* code = v->find("errcode");
        auto n = code ? code->as_i64() : std::nullopt;
        if (n && *n != 0) {
            const std::string* msg = v->get_string("errmsg");
            co_return notify_error(502, "webhook errcode=" + std::to_string(*n) + ": " + (msg ? *msg : "unknown"));
        }
    }
    co_return http::Response::json(200, R"({"ok":true})");
}

}  // namespace vorn::gateway
