/*
 * Turns a finished chat-completions answer into an Anthropic message, handed out as one JSON text
 * or as the text of an event stream. Both forms take the same path: parse the body, look for an
 * upstream error report, convert, then put in the model name the caller gave. The event form is
 * made from the converted message, not from the chat answer, so the two agree on blocks, stop
 * reason and usage. Absent members get defaults, and a body that is not JSON is the failure raised
 * here.
 */
#include "adapters/anthropic_chat/answer.hpp"

#include "adapters/anthropic_chat/block_text.hpp"
#include "adapters/anthropic_chat/events.hpp"
#include "adapters/common/chat_error_report.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;

namespace {

// Puts a value that cannot serve as an input itself under "raw", so the tool_use input is still an
// object and the value is kept.
json::Value raw_input(json::Value v) {
    json::Value out = json::Value::object();
    out.set("raw", std::move(v));
    return out;
}

// The tool_use input of a call's "/function/arguments".
json::Value tool_input(const json::Value* arguments) {
    if (arguments == nullptr) return json::Value::object();
    // Chat answers normally carry the arguments as JSON text. "{\"a\":1}" becomes the object with
    // a = 1, a blank string becomes {}, and text that does not parse, such as {bad, is kept as
    // {"raw":"{bad"}.
    if (const auto* s = arguments->if_string()) {
        if (core::text::trim(*s).empty()) return json::Value::object();
        auto parsed = json::parse(*s);
        if (parsed) return std::move(*parsed);
        return raw_input(*s);
    }
    // Arguments sent as JSON instead of text are taken as they are when they are an array or
    // object; a bare 5 becomes {"raw":5}.
    if (arguments->is_array() || arguments->is_object()) return *arguments;
    return raw_input(*arguments);
}

// Brings each form of content to one string: the texts of an array joined by newlines, a string
// unchanged, null as empty. Other values are written as JSON, so the number 7 gives "7" and is not
// lost.
std::string message_text(const json::Value& content) {
    if (const auto* a = content.if_array()) return join_lines(collect_item_texts(*a));
    if (const auto* s = content.if_string()) return *s;
    if (content.is_null()) return {};
    return json::write(content, json::Style::Sorted);
}

core::Result<json::Value> parse_answer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return core::fail(core::Error("OpenAI 响应体不是合法 JSON", {parsed.error().text()}));
    return std::move(*parsed);
}

}  // namespace

json::Value chat_completion_value_to_anthropic(const json::Value& body) {
    // Stands in for a missing choice or message, so the lookups below find nothing and take their
    // defaults without a null check at each step. It is const and shared between calls.
    static const json::Value empty = json::Value::object();
    const json::Value* choice = &empty;
    // Reads the first choice and ignores later ones. The emptiness test has to come before
    // front().
    if (const auto* choices = body.find("choices"); choices != nullptr && choices->is_array() &&
                                                    !choices->as_array().empty()) {
        choice = &choices->as_array().front();
    }
    const json::Value* message = choice->find("message");
    if (message == nullptr) message = &empty;

    // The order of the pushes is the order the client sees: thinking, then text, then tool calls
    // in the order of the answer.
    json::Array blocks;
    if (const auto* reasoning = message->get_string("reasoning_content"); reasoning && !reasoning->empty()) {
        json::Value block = json::Value::object();
        block.set("type", "thinking");
        block.set("thinking", *reasoning);
        block.set("signature", "");
        blocks.push_back(std::move(block));
    }
    if (const auto* content = message->find("content")) {
        auto text = message_text(*content);
        // Null or empty content, common beside tool calls, adds no text block.
        if (!text.empty()) {
            json::Value block = json::Value::object();
            block.set("type", "text");
            block.set("text", std::move(text));
            blocks.push_back(std::move(block));
        }
    }
    if (const auto* calls = message->find("tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : calls->as_array()) {
            const auto* id = call.get_string("id");
            const auto* name_value = call.pointer("/function/name");
            const auto* name = name_value ? name_value->if_string() : nullptr;
            json::Value block = json::Value::object();
            block.set("type", "tool_use");
            // A missing or empty id is replaced by a generated one, so the client has something to
            // refer to when it sends the tool's result.
            block.set("id", id && !id->empty() ? *id : new_tool_use_id());
            block.set("name", name && !name->empty() ? *name : std::string("tool"));
            // The pointer may be null when the call has no arguments; tool_input then gives {}.
            block.set("input", tool_input(call.pointer("/function/arguments")));
            blocks.push_back(std::move(block));
        }
    }
    // An answer such as {} would leave the content empty. One empty text block keeps the message
    // at one block or more.
    if (blocks.empty()) {
        json::Value block = json::Value::object();
        block.set("type", "text");
        block.set("text", "");
        blocks.push_back(std::move(block));
    }

    const auto* finish = choice->find("finish_reason");
    // The check comes before as_string, so a finish_reason that does not pass it gives "end_turn"
    // and is not read as a string.
    std::string_view stop_reason = is_finish_reason(finish) ? stop_reason_for(finish->as_string()) : "end_turn";

    json::Value usage = json::Value::object();
    usage.set("input_tokens", count_at(body, "/usage/prompt_tokens").value_or(0));
    usage.set("output_tokens", count_at(body, "/usage/completion_tokens").value_or(0));

    const auto* id = body.get_string("id");
    const auto* model = body.get_string("model");
    json::Value out = json::Value::object();
    out.set("id", id ? *id : std::string("msg_vorn"));
    out.set("type", "message");
    out.set("role", "assistant");
    out.set("model", model ? *model : std::string("vorn"));
    out.set("content", std::move(blocks));
    out.set("stop_reason", stop_reason);
    out.set("stop_sequence", nullptr);
    out.set("usage", std::move(usage));
    return out;
}

core::Result<json::Value> chat_completion_to_anthropic(std::string_view body) {
    auto parsed = parse_answer(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return chat_completion_value_to_anthropic(*parsed);
}

// Reads the counts back from the converted message, so the usage given to the caller matches what
// the client is sent.
common::TokenUsage message_usage(const json::Value& message) {
    return {count_at(message, "/usage/input_tokens").value_or(0),
            count_at(message, "/usage/output_tokens").value_or(0)};
}

namespace {

// Parses, screens for an error report, converts and names the model.
core::Result<std::variant<json::Value, common::UpstreamErrorReport>> converted(std::string_view body,
                                                                              std::string_view model) {
    auto parsed = parse_answer(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Has to come before the conversion: an error body without choices would otherwise become an
    // ordinary message with one empty text block.
    if (auto report = common::chat_answer_error(*parsed, body)) return std::move(*report);
    auto message = chat_completion_value_to_anthropic(*parsed);
    // Replaces the upstream's model name, or the default, with the one the caller passed.
    message.set("model", model);
    return message;
}

}  // namespace

// Gives one of three results: an error when the body does not parse, the upstream's error report
// as a successful outcome, or the translated message. A caller must look at which outcome it holds
// before using it as an answer.
core::Result<common::AnswerOutcome> anthropic_answer_response(std::string_view body, std::string_view model) {
    auto c = converted(body, model);
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto* report = std::get_if<common::UpstreamErrorReport>(&*c)) return std::move(*report);
    const auto& message = std::get<json::Value>(*c);
    return common::TranslatedAnswer{json::write(message, json::Style::Sorted), std::string(json_content_type),
                                    message_usage(message)};
}

core::Result<common::AnswerOutcome> anthropic_answer_events(std::string_view body, std::string_view model) {
    auto c = converted(body, model);
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto* report = std::get_if<common::UpstreamErrorReport>(&*c)) return std::move(*report);
    const auto& message = std::get<json::Value>(*c);
    std::string text;
    // The events are joined in order into one text, so the whole stream is in memory before it is
    // returned.
    for (const auto& e : message_events(message)) text += e;
    return common::TranslatedAnswer{std::move(text), std::string(event_stream_content_type), message_usage(message)};
}

// Replays a finished message as a stream, sending each block's content in one delta. Blocks of an
// unknown type or without a type are left out.
std::vector<std::string> message_events(const json::Value& message) {
    std::vector<std::string> out;
    const auto* id = message.get_string("id");
    const auto* model = message.get_string("model");
    out.push_back(message_start_event(id ? std::string_view(*id) : std::string_view(),
                                      model ? std::string_view(*model) : std::string_view()));
    out.push_back(ping_event());
    // Counts the blocks sent, not those read: for text, an unknown type and tool_use, the indexes
    // are 0 and 1, with no gap.
    std::uint32_t index = 0;
    if (const auto* blocks = message.find("content"); blocks != nullptr && blocks->is_array()) {
        for (const auto& block : blocks->as_array()) {
            const auto* type = block.get_string("type");
            if (type == nullptr) continue;
            if (*type == "text") {
                out.push_back(text_block_start_event(index));
                // An empty text still gets its start and stop events, just no delta.
                if (const auto* t = block.get_string("text"); t && !t->empty()) out.push_back(text_delta_event(index, *t));
            } else if (*type == "thinking") {
                out.push_back(thinking_block_start_event(index));
                if (const auto* t = block.get_string("thinking"); t && !t->empty())
                    out.push_back(thinking_delta_event(index, *t));
            } else if (*type == "tool_use") {
                const auto* id = block.get_string("id");
                const auto* name = block.get_string("name");
                out.push_back(tool_block_start_event(index, id ? *id : std::string_view(), name ? *name : std::string_view()));
                if (const auto* input = block.find("input")) {
                    // The whole input goes out as one piece of JSON text, so an empty object is
                    // sent as {}.
                    out.push_back(input_json_delta_event(index, json::write(*input, json::Style::Sorted)));
                }
            } else {
                // Skips the stop event and the increment below, since no start event was sent for
                // this block.
                continue;
            }
            out.push_back(block_stop_event(index));
            ++index;
        }
    }
    const auto* stop = message.get_string("stop_reason");
    out.push_back(message_delta_event(stop ? std::string_view(*stop) : std::string_view("end_turn"), message_usage(message)));
    out.push_back(message_stop_event());
    return out;
}

}  // namespace vorn::adapters::anthropic_chat
