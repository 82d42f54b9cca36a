#include "adapters/responses_chat/stream_chunk.hpp"

#include <utility>

#include "adapters/common/chat_error_report.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "adapters/responses_chat/input_items.hpp"
#include "adapters/responses_chat/stream_completion.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::adapters::responses_chat {

namespace json = core::json;

namespace {

constexpr std::string_view target = "vorn_lib::openai_responses_adapter";

const json::Value* first_choice(const json::Value& chunk) {
    const json::Value* choices = chunk.find("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
    return &choices->as_array().front();
}

std::optional<std::string> nonempty_string(const json::Value* v) {
    if (!v) return std::nullopt;
    const std::string* s = v->if_string();
    if (!s || s->empty()) return std::nullopt;
    return *s;
}

std::uint64_t count_of(const json::Value& usage, std::string_view first, std::string_view second) {
    const json::Value* v = usage.find(first);
    if (!v) v = usage.find(second);
    return v ? v->as_u64().value_or(0) : 0;
}

std::string sample_of(std::string_view payload) {
    if (core::text::scalar_count(payload) <= 500) return std::string(payload);
    return std::string(core::text::first_scalars(payload, 500)) + "...";
}

std::string convert_tool_calls(ResponsesStreamState& s, const json::Value& choice) {
    const json::Value* source = choice.find("delta");
    if (!source) source = &choice;
    const json::Value* calls = source->find("tool_calls");
    if (!calls || !calls->is_array()) {
        calls = choice.pointer("/message/tool_calls");
        if (!calls || !calls->is_array()) return {};
    }
    std::string out;
    const ResponsesRequestContext& ctx = s.request_context;
    for (const json::Value& element : calls->as_array()) {
        std::uint64_t key = 0;
        if (const json::Value* index = element.find("index")) key = index->as_u64().value_or(0);
        auto [it, created] = s.tool_calls.try_emplace(key);
        ResponsesToolCallState& call = it->second;
        if (created) call.output_index = s.next_output_index++;
        // A call's id and name are frozen once it is announced; an empty value never replaces
        // a known one (some upstreams repeat "id":"" in continuation deltas).
        if (!call.announced) {
            if (const std::string* id = element.get_string("id"); id && !id->empty()) call.call_id = *id;
            if (const json::Value* n = element.pointer("/function/name"); n && n->is_string() && !n->as_string().empty()) {
                call.name = n->as_string();
                call.is_custom = is_custom_tool_name(call.name, ctx);
            }
        }
        std::string_view piece;
        if (const json::Value* a = element.pointer("/function/arguments"); a && a->is_string()) {
            piece = a->as_string();
            call.arguments += piece;
        }
        if (call.call_id.empty()) call.call_id = "call_" + s.response_id + "_" + std::to_string(key);
        if (!call.announced && !call.name.empty()) {
            call.announced = true;
            out += emit_event(s, json::Value(json::Object{
                                     {"type", "response.output_item.added"},
                                     {"output_index", json::Value(call.output_index)},
                                     {"item", tool_call_item(call.call_id, call.name, call.is_custom, ctx)},
                                 }));
            if (!call.is_custom)
                for (const std::string& held : call.pending_deltas)
                    out += function_call_arguments_delta_event(s.sequence_number, call.call_id, call.output_index, held);
            call.pending_deltas.clear();
        }
        if (!piece.empty() && !call.is_custom) {
            if (call.announced)
                out += function_call_arguments_delta_event(s.sequence_number, call.call_id, call.output_index, piece);
            else
                call.pending_deltas.emplace_back(piece);
        }
    }
    return out;
}

bool is_finish(const json::Value& choice) {
    const std::string* reason = choice.get_string("finish_reason");
    return reason && !reason->empty() && *reason != "null";
}

}  // namespace

std::optional<std::string> chunk_reasoning_delta(const json::Value& chunk) {
    const json::Value* choice = first_choice(chunk);
    if (!choice) return std::nullopt;
    if (auto r = nonempty_string(choice->pointer("/delta/reasoning_content"))) return r;
    return nonempty_string(choice->pointer("/delta/reasoning"));
}

std::optional<std::string> chunk_text_delta(const json::Value& chunk) {
    const json::Value* choice = first_choice(chunk);
    if (!choice) return std::nullopt;
    if (const json::Value* c = choice->pointer("/delta/content"))
        if (auto t = value_text(*c)) return t;
    if (auto t = nonempty_string(choice->pointer("/delta/text"))) return t;
    if (auto t = nonempty_string(choice->find("text"))) return t;
    if (const json::Value* c = choice->pointer("/message/content"))
        if (auto t = value_text(*c)) return t;
    return std::nullopt;
}

std::string convert_chat_chunk(ResponsesStreamState& s, std::string_view payload) {
    if (s.completed) return {};
    if (payload == "[DONE]") return finish_responses_stream(s);
    std::string_view trimmed = core::text::trim(payload);
    if (trimmed.empty()) return {};
    if (s.samples.size() < 5) s.samples.push_back(sample_of(trimmed));

    auto parsed = json::parse(trimmed);
    if (!parsed) {
        core::log::warn(target, "跳过无法解析的上游 SSE 分片",
                 {{"error", parsed.error().text()},
                  {"payload", core::text::first_scalars(trimmed, 120)}});
        return {};
    }
    const json::Value& chunk = *parsed;
    if (auto report = common::chat_chunk_error(chunk, trimmed)) {
        // The message is the error's own "message", else the error written as JSON (so a
        // string error keeps its quotes); a chunk without "error" carries it at the top level.
        std::string message = report->message;
        if (const json::Value* e = chunk.find("error")) {
            const std::string* m = e->get_string("message");
            message = m ? *m : json::write(*e, json::Style::Sorted);
        }
        core::log::warn(target, "upstream SSE returned error JSON", {{"error", message}});
        s.upstream_error = std::move(*report);
        s.upstream_error->message = message;
        return fail_responses_stream(s, message);
    }
    if (const json::Value* usage = chunk.find("usage"); usage && usage->is_object()) {
        std::uint64_t in = count_of(*usage, "prompt_tokens", "input_tokens");
        std::uint64_t out = count_of(*usage, "completion_tokens", "output_tokens");
        if (in != 0 || out != 0) {
            s.input_tokens = in;
            s.output_tokens = out;
        }
    }
    const json::Value* choice = first_choice(chunk);
    if (!choice) return {};

    std::string out = convert_tool_calls(s, *choice);
    if (auto piece = chunk_reasoning_delta(chunk)) {
        out += open_reasoning_item(s);
        s.reasoning_text += *piece;
        out += reasoning_delta_event(s, *piece);
    }
    if (auto piece = chunk_text_delta(chunk)) {
        out += open_message_item(s);
        s.answer_text += *piece;
        out += output_text_delta_event(s, *piece);
    }
    if (is_finish(*choice)) {
        if (s.reasoning_text.empty()) {
            std::optional<std::string> text = nonempty_string(choice->pointer("/message/reasoning_content"));
            if (!text) text = nonempty_string(choice->pointer("/message/reasoning"));
            if (!text) text = chunk_reasoning_delta(chunk);
            if (text) {
                out += open_reasoning_item(s);
                s.reasoning_text = *text;
                out += reasoning_delta_event(s, *text);
            }
        }
        if (s.answer_text.empty()) {
            std::optional<std::string> text;
            if (const json::Value* c = choice->pointer("/message/content")) text = value_text(*c);
            if (!text) text = chunk_text_delta(chunk);
            if (text) {
                out += open_message_item(s);
                s.answer_text = *text;
                out += output_text_delta_event(s, *text);
            }
        }
    }
    return out;
}

}  // namespace vorn::adapters::responses_chat
