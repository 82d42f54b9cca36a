#pragma once
// In-conversation notices: when the gateway gives up on a request it answers with an ordinary,
// successful model reply in the client's own format whose only text tells the model what went
// wrong and asks it to pass that on to the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/sse.hpp"
#include "core/json/value_fwd.hpp"

namespace vorn::gateway {

// The API format of an inbound request, which is also the shape of the answer it gets.
enum class ClientFormat { Responses, ChatCompletions, Messages };

// Which notice answers a failed request.
// `NotConfigured`: the request had candidates, but none of them is configured (a free route
// that still has its placeholder origin), so nothing was sent.
// `UnreadableJson`: the request itself is not readable JSON (the gateway refused it; no
// upstream saw it).
enum class NoticeKind { Quota, FreeExhausted, ContextTooLong, Auth, BadRequest, UpstreamDown, NotConfigured, UnreadableJson };

// What the `NotConfigured` notice asks the user to do (its text carries it): add a provider.
inline constexpr std::string_view not_configured_hint =
    "请运行 vorn-cli init --base-url <地址> --api-key <密钥> --model <模型> 添加一个，或在 VORN 网页的“服务商”页添加。";

// The fixed Chinese text of a notice kind.
std::string_view notice_text(NoticeKind kind);
// The member name of the kind ("Quota", "FreeExhausted", ...), as debug texts show it.
std::string_view notice_kind_name(NoticeKind kind);

inline constexpr std::string_view notice_chat_id = "chatcmpl-vorn-notice";
inline constexpr std::string_view notice_message_id = "msg_vorn_notice";
inline constexpr std::string_view notice_response_id = "vorn-notice";

using core::http::event_stream_content_type;
inline constexpr std::string_view json_content_type = "application/json";

// A complete answer: status, the two headers it carries and the whole body (sent as one piece).
struct NoticeReply {
    std::uint16_t status = 200;
    std::string content_type;
    std::string cache_control;
    std::string body;
};

// The notice of `kind` for a request of `format`; `model` (the model the client asked for) is
// echoed unchanged. Cannot fail.
NoticeReply notice_response(ClientFormat format, std::string_view model, NoticeKind kind, bool stream);

// What ends an event stream already under way to the client when its upstream broke off (fell
// silent, was cut, sent an event beyond the event limit): the notice of `kind` in the stream's
// own terms. Chat completions: one more chunk with the text after a blank line, a "stop" chunk
// and "[DONE]"; messages: an "error" event; Responses: a "response.failed" event and "[DONE]".
std::string notice_after_break(ClientFormat format, std::string_view model, NoticeKind kind);

// The six reply builders, each over the model name and the notice text. The JSON forms are
// written by `notice_response` compactly with sorted keys.
std::string notice_chat_stream(std::string_view model, std::string_view text);
std::string notice_messages_stream(std::string_view model, std::string_view text);
std::string notice_responses_stream(std::string_view model, std::string_view text);
core::json::Value notice_chat_json(std::string_view model, std::string_view text);
core::json::Value notice_messages_json(std::string_view model, std::string_view text);
core::json::Value notice_responses_json(std::string_view model, std::string_view text);

}  // namespace vorn::gateway
