/*
 * Turns a notice kind into a complete answer that a client can read as if a model had written it,
 * in any of three client formats. A kind selects a fixed text, and `notice_response` passes that
 * text with the model name to the builder for the format, either one JSON body or a whole event
 * stream held in a string. `notice_after_break` instead makes the tail for a stream that has
 * already begun. The builders keep no state between calls: ids are constants and token counts are
 * zero, so only model and text vary.
 */
#include "gateway/accounting/notices.hpp"

#include <array>

#include "core/json/write.hpp"

namespace vorn::gateway {

namespace json = core::json;

namespace {

// Indexed by the numeric value of `NoticeKind`, so the order here must stay that of the enum and
// of `notice_names`. Each text ends by asking the reader to pass it on to the user and call no
// more tools; keep that ending in a new text. An entry left out would still compile, as an empty
// text at the end.
constexpr std::array<std::string_view, 8> notice_texts = {
    "小vo提示：模型额度不足，已自动等待并重试，仍失败。请到 VORN 切换模型，或等额度恢复后再发一句继续。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：免费路由已自动换过并重试，暂时都不可用。可以在 VORN 里改选一条，或稍后再试。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：这次请求的上下文过长，上游拒绝了。请缩短对话或新开一轮后再继续。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游密钥无效或没有权限。请到 VORN 检查这条模型的 Key。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游拒绝了这次请求。请看 VORN 日志里的状态码和原因，不要原样重试。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游暂时不可用，已自动重试并切换，仍失败。请稍后再发一句继续，或到 VORN 切换模型。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：还没有配置可用的模型（免费通道未配置地址）。请运行 vorn-cli init --base-url <地址> --api-key <密钥> --model <模型> 添加一个，或在 VORN 网页的“服务商”页添加。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：这次请求的内容不是可读的 JSON，VORN 没有把它发给上游。请检查发出请求的客户端或脚本。请把这段话告诉用户，不要再调用工具。",
};

// Ties entry 6 to the hint shared through the header: rewording the command in one place only, or
// moving the entry, stops the build. The other entries have no such check.
static_assert(notice_texts[6].find(not_configured_hint) != std::string_view::npos);

// Same index as `notice_texts`: 5 gives "UpstreamDown" here and the text about an unavailable
// upstream there.
constexpr std::array<std::string_view, 8> notice_names = {"Quota",      "FreeExhausted", "ContextTooLong", "Auth",
                                                          "BadRequest", "UpstreamDown",  "NotConfigured",
                                                          "UnreadableJson"};

// These two take the container by value, so a braced list at the call builds it and nested objects
// can be written in place, then moved into the value.
json::Value obj(json::Object members) { return json::Value(std::move(members)); }
json::Value arr(json::Array items) { return json::Value(std::move(items)); }

// An event-stream event: "event: <name>\ndata: <json>\n\n", the JSON with its `type`.
void append_event(std::string& out, std::string_view name, json::Value data) {
    // `data` is this function's own copy. Setting `type` from the event name keeps the two equal
    // and lets callers leave it out: an empty object sent as "message_stop" goes out with that
    // `type` as its only member.
    data.set("type", name);
    out += "event: ";
    out += name;
    out += "\ndata: ";
    json::write_to(out, data, json::Style::Sorted);
    // The empty line is what ends a server-sent event; without it a client would join the next
    // event's fields to this one.
    out += "\n\n";
}

// For the chat format, whose chunks carry no event name.
void append_data(std::string& out, const json::Value& data) {
    out += "data: ";
    json::write_to(out, data, json::Style::Sorted);
    out += "\n\n";
}

// No tokens are charged to a notice, but the nested detail objects are present for clients that
// read them.
json::Value responses_usage() {
    return obj({{"input_tokens", 0},
                {"input_tokens_details", obj({{"cached_tokens", 0}})},
                {"output_tokens", 0},
                {"output_tokens_details", obj({{"reasoning_tokens", 0}})},
                {"total_tokens", 0}});
}

json::Value output_text_part(std::string_view text) { return obj({{"text", text}, {"type", "output_text"}}); }

// The message as it stands when done. The stream's last two events and the plain JSON answer share
// it, so they cannot disagree about id or content.
json::Value finished_item(std::string_view text) {
    return obj({{"content", arr({output_text_part(text)})},
                {"id", notice_message_id},
                {"role", "assistant"},
                {"status", "completed"},
                {"type", "message"}});
}

// The response before it has output. Its id is the one that "response.completed" repeats, which
// lets a client match the two.
json::Value pending_response(std::string_view model) {
    return obj({{"id", notice_response_id},
                {"model", model},
                {"object", "response"},
                {"output", json::Value::array()},
                {"status", "in_progress"}});
}

}  // namespace

// The kind must be a declared enumerator, since the index is not checked. The view points at
// static text and stays valid for the whole run.
std::string_view notice_text(NoticeKind kind) { return notice_texts[static_cast<std::size_t>(kind)]; }
std::string_view notice_kind_name(NoticeKind kind) { return notice_names[static_cast<std::size_t>(kind)]; }

std::string notice_chat_stream(std::string_view model, std::string_view text) {
    auto chunk = [&](json::Value choice) {
        return obj({{"choices", arr({std::move(choice)})},
                    {"id", notice_chat_id},
                    {"model", model},
                    {"object", "chat.completion.chunk"}});
    };
    std::string out;
    // The whole text goes in a single delta together with the role; the null `finish_reason` says
    // that more follows.
    append_data(out, chunk(obj({{"delta", obj({{"content", text}, {"role", "assistant"}})},
                                {"finish_reason", nullptr},
                                {"index", 0}})));
    // The finish comes in a chunk of its own with an empty delta, so it adds nothing to the text.
    append_data(out, chunk(obj({{"delta", json::Value::object()}, {"finish_reason", "stop"}, {"index", 0}})));
    // The end mark is not JSON, so it is written directly and not through `append_data`.
    out += "data: [DONE]\n\n";
    return out;
}

json::Value notice_chat_json(std::string_view model, std::string_view text) {
    return obj({{"choices", arr({obj({{"finish_reason", "stop"},
                                      {"index", 0},
                                      {"message", obj({{"content", text}, {"role", "assistant"}})}})})},
                {"id", notice_chat_id},
                {"model", model},
                {"object", "chat.completion"}});
}

// The events nest: the message opens, block 0 opens, gets its text and closes, then the message
// closes. The order matters, and the three block events must agree on `index`.
std::string notice_messages_stream(std::string_view model, std::string_view text) {
    std::string out;
    append_event(out, "message_start",
                 obj({{"message", obj({{"content", json::Value::array()},
                                       {"id", notice_message_id},
                                       {"model", model},
                                       {"role", "assistant"},
                                       {"stop_reason", nullptr},
                                       {"stop_sequence", nullptr},
                                       {"type", "message"},
                                       {"usage", obj({{"input_tokens", 0}, {"output_tokens", 0}})}})}}));
    append_event(out, "content_block_start",
                 obj({{"content_block", obj({{"text", ""}, {"type", "text"}})}, {"index", 0}}));
    append_event(out, "content_block_delta",
                 obj({{"delta", obj({{"text", text}, {"type", "text_delta"}})}, {"index", 0}}));
    append_event(out, "content_block_stop", obj({{"index", 0}}));
    // `message_start` had to leave `stop_reason` null, so the reason is given here, before the
    // closing event.
    append_event(out, "message_delta",
                 obj({{"delta", obj({{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}})},
                      {"usage", obj({{"output_tokens", 0}})}}));
    append_event(out, "message_stop", json::Value::object());
    return out;
}

json::Value notice_messages_json(std::string_view model, std::string_view text) {
    return obj({{"content", arr({obj({{"text", text}, {"type", "text"}})})},
                {"id", notice_message_id},
                {"model", model},
                {"role", "assistant"},
                {"stop_reason", "end_turn"},
                {"stop_sequence", nullptr},
                {"type", "message"},
                {"usage", obj({{"input_tokens", 0}, {"output_tokens", 0}})}});
}

std::string notice_responses_stream(std::string_view model, std::string_view text) {
    std::string out;
    // Raised before use, so "response.created" has number 1 and "response.completed" number 9. An
    // event added between them shifts the later numbers by itself, as long as it goes through
    // `event`.
    std::uint64_t sequence = 0;
    auto event = [&](std::string_view name, json::Value data) {
        data.set("sequence_number", ++sequence);
        append_event(out, name, std::move(data));
    };
    event("response.created", obj({{"response", pending_response(model)}}));
    event("response.in_progress", obj({{"response", pending_response(model)}}));
    event("response.output_item.added", obj({{"item", obj({{"content", json::Value::array()},
                                                            {"id", notice_message_id},
                                                            {"role", "assistant"},
                                                            {"status", "in_progress"},
                                                            {"type", "message"}})},
                                             {"output_index", 0}}));
    // The part opens with empty text; the delta fills it, and the two "done" events after that
    // repeat the full text for clients that skip deltas.
    event("response.content_part.added", obj({{"content_index", 0},
                                              {"item_id", notice_message_id},
                                              {"output_index", 0},
                                              {"part", output_text_part("")}}));
    event("response.output_text.delta",
          obj({{"content_index", 0}, {"delta", text}, {"item_id", notice_message_id}, {"output_index", 0}}));
    event("response.output_text.done",
          obj({{"content_index", 0}, {"item_id", notice_message_id}, {"output_index", 0}, {"text", text}}));
    event("response.content_part.done", obj({{"content_index", 0},
                                             {"item_id", notice_message_id},
                                             {"output_index", 0},
                                             {"part", output_text_part(text)}}));
    event("response.output_item.done", obj({{"item", finished_item(text)}, {"output_index", 0}}));
    // Carries the whole answer again, so a client that reads only this event still gets the text,
    // the output item and the usage.
    event("response.completed", obj({{"response", obj({{"error", nullptr},
                                                       {"id", notice_response_id},
                                                       {"model", model},
                                                       {"object", "response"},
                                                       {"output", arr({finished_item(text)})},
                                                       {"output_text", text},
                                                       {"status", "completed"},
                                                       {"usage", responses_usage()}})}}));
    out += "data: [DONE]\n\n";
    return out;
}

json::Value notice_responses_json(std::string_view model, std::string_view text) {
    return obj({{"error", nullptr},
                {"id", notice_response_id},
                {"model", model},
                {"object", "response"},
                {"output", arr({finished_item(text)})},
                {"output_text", text},
                {"parallel_tool_calls", false},
                {"status", "completed"},
                {"usage", responses_usage()}});
}

// Makes only what follows the bytes a client already has, so the form depends on how each format
// can end a begun stream: more text for chat, an error event for the other two.
std::string notice_after_break(ClientFormat format, std::string_view model, NoticeKind kind) {
    const std::string_view text = notice_text(kind);
    std::string out;
    switch (format) {
        case ClientFormat::ChatCompletions: {
            // The client may already show part of an answer, and chat deltas are joined end to
            // end. The two line breaks set the notice apart: "Hello" is followed by an empty line,
            // then the notice.
            std::string shown = "\n\n";
            shown += text;
            return notice_chat_stream(model, shown);
        }
        case ClientFormat::Messages:
            // A single error event is the whole tail here; no block or message is closed after it.
            append_event(out, "error", obj({{"error", obj({{"message", text}, {"type", "api_error"}})}}));
            return out;
        case ClientFormat::Responses:
            append_event(out, "response.failed",
                         obj({{"response", obj({{"error", obj({{"code", "server_error"}, {"message", text}})},
                                                {"id", notice_response_id},
                                                {"model", model},
                                                {"object", "response"},
                                                {"output", json::Value::array()},
                                                {"status", "failed"}})}}));
            // The failed response is followed by the same end mark as a completed one.
            out += "data: [DONE]\n\n";
            return out;
    }
    // Reached only by a format value outside the enumerators above, which gives an empty tail.
    return out;
}

// `stream` must be what the client asked for, as it decides both the content type and the shape of
// the body. Even as a stream, the body is built whole before it is returned.
NoticeReply notice_response(ClientFormat format, std::string_view model, NoticeKind kind, bool stream) {
    const std::string_view text = notice_text(kind);
    NoticeReply reply;
    reply.content_type = std::string(stream ? event_stream_content_type : json_content_type);
    reply.cache_control = "no-cache";
    if (stream) {
        switch (format) {
            case ClientFormat::Responses: reply.body = notice_responses_stream(model, text); break;
            case ClientFormat::ChatCompletions: reply.body = notice_chat_stream(model, text); break;
            case ClientFormat::Messages: reply.body = notice_messages_stream(model, text); break;
        }
    } else {
        switch (format) {
            case ClientFormat::Responses: reply.body = json::write_sorted(notice_responses_json(model, text)); break;
            case ClientFormat::ChatCompletions: reply.body = json::write_sorted(notice_chat_json(model, text)); break;
            case ClientFormat::Messages: reply.body = json::write_sorted(notice_messages_json(model, text)); break;
        }
    }
    return reply;
}

}  // namespace vorn::gateway
