/*
 * Reads errors out of upstream JSON, for a whole answer or for one stream chunk, and packs status,
 * message and raw payload into one report. Both paths share the test of whether "error" carries
 * something and the status lookup; they differ in the fallback when it does not, and in the
 * message given for an error without text. An empty result means no error was recognised, which
 * includes a body that is not a JSON object.
 */
#include "adapters/common/chat_error_report.hpp"

#include <charconv>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::common {

namespace json = core::json;

namespace {

// Whether an "error" member's value reports something.
bool carries_error(const json::Value& e) {
    switch (e.kind()) {
        case json::Kind::Null: return false;
        case json::Kind::Bool: return e.as_bool();
        case json::Kind::Number: {
            const auto& n = e.as_number();
            return n.as_double() != 0.0;
        }
        case json::Kind::String: return !core::text::trim(e.as_string()).empty();
        case json::Kind::Array: return !e.as_array().empty();
        case json::Kind::Object: return !e.as_object().empty();
    }
    return false;
}

std::optional<std::uint16_t> status_from(const json::Value* code) {
    if (code == nullptr) return std::nullopt;
    std::optional<std::uint64_t> v;
    if (code->is_number()) {
        v = code->as_u64();
    } else if (const auto* s = code->if_string()) {
        std::uint64_t parsed = 0;
        auto t = core::text::trim(*s);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
        // The whole trimmed text must be digits: " 429 " gives 429, while "429x", "rate_limit" and
        // a number too large for 64 bits give nothing.
        if (ec == std::errc{} && p == t.data() + t.size() && !t.empty()) v = parsed;
    }
    // The range is checked before the cast, so narrowing to 16 bits loses nothing.
    if (v && *v >= 400 && *v <= 599) return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

// The text of an error chunk: its message, a string error as it is, else the error's JSON.
std::string chunk_error_message(const json::Value& e) {
    if (const auto* m = e.get_string("message")) return *m;
    if (const auto* s = e.if_string()) return *s;
    return json::write(e, json::Style::Sorted);
}

}  // namespace

std::uint16_t upstream_error_status(const json::Value& body) {
    if (const auto* e = body.find("error")) {
        if (auto s = status_from(e->find("code"))) return *s;
    }
    // Also reached when the nested code is unusable: {"error":{"code":"quota"},"code":429} gives
    // 429.
    if (auto s = status_from(body.find("code"))) return *s;
    return 502;
}

std::optional<UpstreamErrorReport> chat_answer_error(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    return chat_answer_error(*parsed, body);
}

std::optional<UpstreamErrorReport> chat_answer_error(const json::Value& body, std::string_view raw) {
    if (!body.is_object()) return std::nullopt;
    std::string message;
    // An "error" that carries nothing does not settle the matter:
    // {"error":null,"code":429,"message":"slow"} goes on to the second branch and is reported as
    // 429 with "slow".
    if (const auto* e = body.find("error"); e != nullptr && carries_error(*e)) {
        if (const auto* m = e->get_string("message")) message = *m;
        else if (const auto* s = e->if_string()) message = *s;
        else message = "上游返回错误响应";
    } else if (body.find("code") != nullptr && body.find("choices") == nullptr &&
               body.find("output") == nullptr) {
        if (const auto* m = body.get_string("message")) message = *m;
        else message = "上游返回错误响应";
    } else {
        return std::nullopt;
    }
    return UpstreamErrorReport{upstream_error_status(body), std::move(message), std::string(raw)};
}

std::optional<UpstreamErrorReport> chat_chunk_error(const json::Value& chunk, std::string_view raw) {
    if (!chunk.is_object()) return std::nullopt;
    const auto* e = chunk.find("error");
    if (e != nullptr && carries_error(*e)) {
        return UpstreamErrorReport{upstream_error_status(chunk), chunk_error_message(*e), std::string(raw)};
    }
    // Here "error" must be absent, not just empty: a chunk with "error":null and a "message" is
    // not reported.
    if (e == nullptr && chunk.find("choices") == nullptr) {
        if (const auto* m = chunk.get_string("message")) {
            return UpstreamErrorReport{upstream_error_status(chunk), *m, std::string(raw)};
        }
    }
    return std::nullopt;
}

}  // namespace vorn::adapters::common
