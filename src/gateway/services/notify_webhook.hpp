#pragma once
// The webhook side of the notify route: the notice read from the request body, its markdown
// message posted to the chat-group webhook, and the route's own JSON answers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value_fwd.hpp"

namespace vorn::core::http {
class Client;
struct Response;
}  // namespace vorn::core::http

namespace vorn::gateway {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds notify_time_limit{15'000};

// {"markdown":{"text":t,"title":h},"msgtype":"markdown"}: h is the title trimmed, or "VORN"
// when that is empty; t is the text trimmed, or h when that is empty.
core::json::Value webhook_markdown_message(std::string_view title, std::string_view text);

// The title and text a request asked for, before trimming: a title that is missing or not a
// text is "VORN", a text that is missing or not a text is the title.
struct NoticeText {
    std::string title;
    std::string text;
};

// The notice of a JSON request body; the error is the parser's text for a body that is not JSON.
std::expected<NoticeText, std::string> read_notice(std::string_view body);

// {"error":message,"ok":false} with `status`.
core::http::Response notify_error(int status, std::string_view message);

// Posts the notice's markdown message to `url` within the notify time limit: {"ok":true}, or
// 502 for a transport failure, a status outside 2xx or a nonzero "errcode" in the answer.
asio::awaitable<core::http::Response> post_notice(core::http::Client& client, std::string url, NoticeText notice);

}  // namespace vorn::gateway
