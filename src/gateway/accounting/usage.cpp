/*
 * Reads token counts out of answers, estimates tokens where only text is at hand, and writes the
 * client's model name into answers. The readers rest on `count_of`; `usage_in_value` tries the
 * strict reading of `usage_from_json` first and the more lenient `usage_from_event` second. The
 * request estimate walks the parsed body into one running sum, while `TextTokenEstimate` keeps
 * quarter tokens between pieces. The rewriting treats text that starts like an object as one JSON
 * document and passes other text line by line through `append_rewritten_sse_line`.
 */
#include "gateway/accounting/usage.hpp"

#include "core/http/sse.hpp"

#include <cstring>

#include "adapters/common/token_estimate.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace vorn::gateway {

namespace json = core::json;
using adapters::common::estimate_text_tokens;

namespace {

// A non-negative integer count, else nothing.
std::optional<std::uint64_t> count_of(const json::Value* v) {
    if (!v) return std::nullopt;
    const json::Number* n = v->if_number();
    if (!n || !n->is_integer()) return std::nullopt;
    // `u` is read only for an integer of another type than I64; a signed one gives no count
    // instead of being reinterpreted as a huge unsigned number.
    if (n->type == json::Number::Type::I64) return std::nullopt;
    return n->u;
}

// `usage_from_json`'s rule: the first name decides when present, whatever it holds.
std::uint64_t first_named_count(const json::Value& u, std::string_view first, std::string_view second) {
    // With `prompt_tokens` null and `input_tokens` 12 this gives 0, where `first_count` gives 12.
    if (const json::Value* v = u.find(first)) return count_of(v).value_or(0);
    return count_of(u.find(second)).value_or(0);
}

// `usage_from_event`'s rule: the first name that holds a count.
std::uint64_t first_count(const json::Value& u, std::string_view first, std::string_view second) {
    if (auto c = count_of(u.find(first))) return *c;
    return count_of(u.find(second)).value_or(0);
}

// Looks at the first non-blank byte and validates nothing. Text that starts with "{" but is not
// JSON is therefore handed back unchanged by `replace_json_model`, and its lines are not tried as
// events.
bool starts_like_json_object(std::string_view bytes) {
    std::string_view t = core::text::trim_start(bytes);
    return !t.empty() && t.front() == '{';
}

void add_text_estimate(std::uint64_t& sum, const json::Value* v);

// Calls itself for nested `content` and `output`, so the depth follows the nesting of the
// document. Each text is rounded up on its own: two blocks of "hi" count 1 + 1 = 2, while a single
// "hihi" counts 1.
void add_content_estimate(std::uint64_t& sum, const json::Value* content) {
    if (!content) return;
    if (const std::string* s = content->if_string()) {
        sum += estimate_text_tokens(*s);
        return;
    }
    if (const json::Array* parts = content->if_array()) {
        for (const json::Value& part : *parts) {
            if (const std::string* s = part.if_string()) {
                sum += estimate_text_tokens(*s);
                continue;
            }
            add_text_estimate(sum, part.find("text"));
            add_text_estimate(sum, part.find("thinking"));
            add_text_estimate(sum, part.find("arguments"));
            // An `input` that is not a string counts by its JSON text: `{"a":1}` has 7 printable
            // characters, 7 quarters, so 2 tokens. A string `input` adds nothing here.
            if (const json::Value* input = part.find("input"); input && !input->is_string())
                sum += estimate_text_tokens(json::write(*input));
            add_content_estimate(sum, part.find("content"));
            add_content_estimate(sum, part.find("output"));
        }
    }
}

void add_text_estimate(std::uint64_t& sum, const json::Value* v) {
    if (v && v->is_string()) sum += estimate_text_tokens(v->as_string());
}

void add_messages_estimate(std::uint64_t& sum, const json::Value* messages) {
    if (!messages) return;
    if (messages->is_string()) {
        sum += estimate_text_tokens(messages->as_string());
        return;
    }
    const json::Array* list = messages->if_array();
    if (!list) return;
    for (const json::Value& m : *list) {
        add_content_estimate(sum, m.find("content"));
        add_content_estimate(sum, m.find("output"));
        add_text_estimate(sum, m.find("arguments"));
        // Only the arguments string of a call is counted; the function's name and the other
        // members of the call add nothing.
        if (const json::Array* calls = m.find("tool_calls") ? m.find("tool_calls")->if_array() : nullptr)
            for (const json::Value& call : *calls)
                if (const json::Value* fn = call.find("function")) add_text_estimate(sum, fn->find("arguments"));
    }
}

}  // namespace

std::optional<UsageInfo> usage_from_json(const json::Value& v) {
    const json::Value* u = v.find("usage");
    if (!u) {
        if (const json::Value* response = v.find("response")) u = response->find("usage");
    }
    // A `usage` member that exists but is not an object ends the search: `response.usage` is
    // consulted only when the top-level member is absent.
    if (!u || !u->is_object()) return std::nullopt;
    UsageInfo info;
    info.input_tokens = first_named_count(*u, "prompt_tokens", "input_tokens");
    info.output_tokens = first_named_count(*u, "completion_tokens", "output_tokens");
    if (const json::Value* e = u->find("vorn_estimated"); e && e->is_bool()) info.estimated = e->as_bool();
    // Two zeros count as no usage, which lets `usage_from_body` go on to later lines and
    // `usage_in_value` try its second reading.
    if (info.input_tokens == 0 && info.output_tokens == 0) return std::nullopt;
    return info;
}

std::optional<UsageInfo> usage_from_body(std::string_view body) {
    if (auto doc = json::parse(body)) {
        // A document that parses but gives no usage still falls through to the line scan.
        if (auto u = usage_from_json(*doc)) return u;
    }
    std::string text = core::text::is_valid_utf8(body) ? std::string(body) : core::text::decode_lossy(body);
    std::optional<UsageInfo> found;
    core::http::for_each_sse_line(text, core::http::LineEndings::Lf, [&](std::string_view line, std::string_view) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto payload = core::http::sse_data_payload(line);
        // Returning true moves on to the next line, so empty payloads, the end marker and broken
        // JSON are passed over; only a found usage stops the walk.
        if (!payload || payload->empty() || *payload == "[DONE]") return true;
        auto doc = json::parse(*payload);
        if (!doc) return true;
        found = usage_from_json(*doc);
        return !found;
    });
    if (found) return found;
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_event(const json::Value& v) {
    const json::Value* u = v.find("usage");
    if (!u) {
        if (const json::Value* message = v.find("message")) u = message->find("usage");
    }
    if (!u || !u->is_object()) return std::nullopt;
    std::uint64_t in = first_count(*u, "prompt_tokens", "input_tokens");
    std::uint64_t out = first_count(*u, "completion_tokens", "output_tokens");
    if (in == 0 && out == 0) return std::nullopt;
    return std::pair{in, out};
}

std::optional<UsageInfo> usage_in_value(const json::Value& v) {
    if (auto u = usage_from_json(v)) return u;
    // Reached only when the first reading finds nothing. With `prompt_tokens` null and
    // `input_tokens` 12 alone, the first reading gives 0 and 0, and this one gives 12. If
    // `completion_tokens` is 5 as well, the first reading already succeeds with 0 and 5, and the
    // 12 is not used.
    if (auto e = usage_from_event(v)) return UsageInfo{e->first, e->second, false};
    return std::nullopt;
}


void TextTokenEstimate::add(std::string_view bytes) {
    // Eight printable ASCII bytes at a time (a quarter each); a word holding anything else is
    // counted byte by byte, and the words after it eight at a time again.
    const auto by_byte = [this](std::string_view part) {
        for (unsigned char c : part) {
            // The lead byte has added the full 4 quarters, so "é" (C3 A9) counts 4 + 0 even when
            // the two bytes arrive in different pieces.
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte belongs to the scalar already counted
            quarters_ += (c >= 0x20 && c <= 0x7E) ? 1 : 4;
        }
    };
    std::size_t i = 0;
    // Every byte's share is independent of its neighbours, so the grouping only affects speed.
    // Twenty ASCII letters take two words (16 quarters) and 4 single bytes: 20 quarters, 5 tokens.
    // The bound keeps each load inside the piece.
    for (; i + 8 <= bytes.size(); i += 8) {
        if (core::text::words::unprintable_bytes(core::text::words::load(bytes.data() + i)) != 0)
            by_byte(bytes.substr(i, 8));
        else quarters_ += 8;
    }
    by_byte(bytes.substr(i));
}

std::uint64_t TextTokenEstimate::tokens() const {
    // Rounding happens only here, over the whole text; rounding each piece would inflate the sum.
    // 9 quarters give 2 + 1 = 3 tokens.
    std::uint64_t t = quarters_ / 4 + (quarters_ % 4 != 0 ? 1 : 0);
    return t == 0 ? 1 : t;
}

std::uint64_t estimate_request_tokens(std::optional<std::string_view> body) {
    if (!body) return 0;
    auto doc = json::parse(*body);
    // A JSON array, string or number is also estimated as raw text, because the members read below
    // need an object.
    if (!doc || !doc->is_object()) return estimate_text_tokens(*body);
    // Unlike a single text estimate, the sum has no floor of 1: an object with none of these
    // members gives 0. `messages` and `input` are both added when both are present.
    std::uint64_t sum = 0;
    add_messages_estimate(sum, doc->find("messages"));
    add_messages_estimate(sum, doc->find("input"));
    add_content_estimate(sum, doc->find("system"));
    add_text_estimate(sum, doc->find("instructions"));
    if (const json::Value* tools = doc->find("tools"); tools && tools->is_array())
        for (const json::Value& tool : tools->as_array()) sum += estimate_text_tokens(json::write(tool));
    return sum;
}

void set_model_member(json::Value& v, std::string_view model) {
    if (json::Value* m = v.find("model")) *m = json::Value(model);
}

std::string replace_json_model(std::string_view bytes, std::string_view model) {
    std::string out;
    // The name goes in as a quoted JSON string, not as raw text, so a quote or backslash inside it
    // cannot break the document.
    const auto made = json::append_sorted_set_member(out, bytes, "model", json::quoted(model));
    using Outcome = json::SortedSetMember::Outcome;
    // On any other outcome `out` is dropped, whatever it holds by then, and the original bytes are
    // copied.
    if (made.outcome != Outcome::Walked && made.outcome != Outcome::Parsed) return std::string(bytes);
    return out;
}

// Appends each line exactly once, rewritten or copied, so no line is lost when its payload fails
// to parse.
void append_rewritten_sse_line(std::string& out, std::string_view line, std::string_view ending,
                               std::string_view model, std::optional<json::Value>* parsed) {
    if (line.starts_with("data:")) {
        std::string_view payload = core::text::trim(line.substr(5));
        if (!payload.empty() && payload != "[DONE]" && payload.front() == '{') {
            if (auto doc = json::parse(payload)) {
                // An object without `model` is copied byte for byte, keeping its spacing and key
                // order; a rewritten one loses both.
                if (doc->is_object() && doc->find("model")) {
                    set_model_member(*doc, model);
                    out += "data: ";
                    json::write_to(out, *doc, json::Style::Sorted);
                    out += ending;
                }
                else {
                    out += line;
                    out += ending;
                }
                // Comes last because the move empties `doc`, which was written out above. The
                // caller gets the document with the replaced name. On a line without a parsed
                // object `*parsed` keeps its earlier value, so a caller that reuses it must reset
                // it first.
                if (parsed) *parsed = std::move(*doc);
                return;
            }
        }
    }
    out += line;
    out += ending;
}

std::string rewrite_body_model(std::string_view bytes, std::string_view model) {
    if (!core::text::is_valid_utf8(bytes)) return std::string(bytes);
    if (starts_like_json_object(bytes)) return replace_json_model(bytes, model);
    std::string out;
    out.reserve(bytes.size() + 64);
    core::http::for_each_sse_line(bytes, core::http::LineEndings::Lf, [&](std::string_view line, std::string_view ending) {
        // The line's own ending: every CR and LF at its end.
        const std::string_view whole(line.data(), line.size() + ending.size());
        // Cutting at line feeds leaves the CR on the line: for "data: x\r\n" this loop leaves
        // "data: x", and "\r\n" is passed on as the ending. Otherwise the CR would be trimmed with
        // the payload and lost from a rewritten line.
        std::string_view body = whole;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        append_rewritten_sse_line(out, body, whole.substr(body.size()), model);
    });
    return out;
}

std::string finish_buffered_body(std::string_view bytes, std::string_view model) {
    if (bytes.empty()) return {};
    return rewrite_body_model(bytes, model);
}

}  // namespace vorn::gateway
