#pragma once
// Readers of the members the protocol adapters and the gateway pick out of JSON bodies. A
// member that is missing or of another kind counts as absent; the input's order is kept.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::adapters::common {

// The string "text" member of each value that has one.
std::vector<std::string> text_members(const core::json::Array& values);

// The string at "/function/name" of each value that holds one.
std::vector<std::string> tool_call_names(const core::json::Array& values);

// For each value of "type" "message" whose "content" is an array, the string "text" members
// of that array's elements, one after the other.
std::vector<std::string> message_content_texts(const core::json::Array& values);

// The string of `v`, or of its member `key`, for a caller that takes it (moves it out); null when
// there is none of that kind.
std::string* string_in(core::json::Value& v);
std::string* string_member(core::json::Value& v, std::string_view key);

// An object of the given members (key, value, key, value, ...) in that order, the values moved
// in: a braced list of members would copy every value, however large.
inline void add_members(core::json::Object&) {}
template <class V, class... Rest>
void add_members(core::json::Object& o, std::string_view key, V&& value, Rest&&... rest) {
    o.push_back(core::json::Member{std::string(key), core::json::Value(std::forward<V>(value))});
    add_members(o, std::forward<Rest>(rest)...);
}
template <class... Args>
core::json::Value object_of(Args&&... args) {
    static_assert(sizeof...(Args) % 2 == 0, "object_of takes keys and values in pairs");
    core::json::Object o;
    o.reserve(sizeof...(Args) / 2);
    add_members(o, std::forward<Args>(args)...);
    return core::json::Value(std::move(o));
}

// The body's boolean "stream" member; nothing for no body, a body that is not an object, or a
// "stream" that is missing or not a boolean.
std::optional<bool> request_stream_flag(const core::json::Value* body);

}  // namespace vorn::adapters::common
