#include "adapters/common/json_members.hpp"

namespace vorn::adapters::common {

namespace json = core::json;

std::string* string_in(json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

std::string* string_member(json::Value& v, std::string_view key) {
    json::Value* member = v.find(key);
    return member ? string_in(*member) : nullptr;
}

std::vector<std::string> text_members(const json::Array& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (const std::string* t = v.get_string("text")) out.push_back(*t);
    return out;
}

std::vector<std::string> tool_call_names(const json::Array& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (const json::Value* name = v.pointer("/function/name"); name && name->is_string())
            out.push_back(name->as_string());
    return out;
}

std::vector<std::string> message_content_texts(const json::Array& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        const std::string* type = v.get_string("type");
        if (!type || *type != "message") continue;
        const json::Value* content = v.find("content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : content->as_array())
            if (const std::string* t = part.get_string("text")) out.push_back(*t);
    }
    return out;
}

std::optional<bool> request_stream_flag(const json::Value* body) {
    if (!body || !body->is_object()) return std::nullopt;
    const json::Value* s = body->find("stream");
    if (!s || !s->is_bool()) return std::nullopt;
    return s->as_bool();
}

}  // namespace vorn::adapters::common
