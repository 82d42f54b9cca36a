#include "adapters/common/upstream_error.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"

namespace vorn::adapters::common {

namespace json = core::json;

namespace {
// An "error" member that reports a failure.
bool is_error_member(const json::Value& e) {
    switch (e.kind()) {
        case json::Kind::Null: return false;
        case json::Kind::Bool: return e.as_bool();
        case json::Kind::String: return !core::text::trim(e.as_string()).empty();
        case json::Kind::Object: return !e.as_object().empty();
        case json::Kind::Number:
        case json::Kind::Array: return true;
    }
    return false;
}
}  // namespace

bool is_upstream_error_value(const json::Value& body) {
    if (const json::Value* e = body.find("error"); e && is_error_member(*e)) return true;
    return body.find("code") && !body.find("choices") && !body.find("output");
}

bool is_upstream_error_body(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return false;
    return is_upstream_error_value(*parsed);
}

std::optional<std::string> error_chunk_message(const json::Value& chunk) {
    if (const json::Value* e = chunk.find("error")) {
        if (!is_error_member(*e)) return std::nullopt;
        if (const std::string* m = e->get_string("message")) return *m;
        return json::write(*e, json::Style::Sorted);
    }
    if (const std::string* m = chunk.get_string("message"); m && !chunk.find("choices")) return *m;
    return std::nullopt;
}

}  // namespace vorn::adapters::common
