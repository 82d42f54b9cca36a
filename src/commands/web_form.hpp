#pragma once
// How the web interface reads a command's arguments: the forms, aliases and bare values a page
// sends, turned into the registry's keys before the command is called. A command's entry
// carries its form (see registry.hpp); the web interface's command route reads by it.
//
// Argument forms, read in the entry's order (the first failure ends the command before it
// runs):
//   K  keyed:    the first present alias is taken whatever its value; none present:
//                "缺少参数: <aliases joined by />"; a value of the wrong type (null included):
//                "参数格式错误: <the reader's message>"
//   O  optional: as K, but no alias present, or the first present one null, is none
//   W  whole:    the member `arg`, else `value`, else an object's only member, else the
//                arguments themselves (null is none for an optional text)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/record.hpp"

namespace vorn::commands::web {

enum class Form { Keyed, Optional, Whole, WholeOptional };
enum class Type { Text, Bool, I32, Count, Texts, Record, Records };

// An input record's own reader: its message when the value does not read.
using RecordCheck = std::optional<std::string> (*)(const core::json::Value&);

template <class T>
std::optional<std::string> reads_as(const core::json::Value& v) {
    auto read = core::record::from_value<T>(v);
    if (!read) return std::move(read.error().message);
    return std::nullopt;
}

struct Param {
    Form form;
    std::vector<std::string_view> aliases;  // K and O: tried in order
    Type type;
    std::string_view key;  // the registry's key
    RecordCheck check = nullptr;  // Record and Records
};

// What the web does besides forwarding the arguments to the command.
enum class Rule {
    Forward,
    FreeModel,    // `model`, else the whole argument as text
    ListCatalog,  // the whole catalog, then the filter on `name`
    StoreJob,     // the command's outcome as {"Ok": value} or {"Err": text}
};

inline Param K(std::vector<std::string_view> aliases, Type type) {
    std::string_view key = aliases.front();
    return Param{Form::Keyed, std::move(aliases), type, key};
}
inline Param O(std::vector<std::string_view> aliases, Type type) {
    std::string_view key = aliases.front();
    return Param{Form::Optional, std::move(aliases), type, key};
}
inline Param W(Type type, std::string_view key) { return Param{Form::Whole, {}, type, key}; }
inline Param WO(Type type, std::string_view key) { return Param{Form::WholeOptional, {}, type, key}; }

// An input record under `key`, or a list of them, read by the record's own reader.
template <class T>
Param record(std::string_view key) {
    return Param{Form::Keyed, {key}, Type::Record, key, &reads_as<T>};
}
template <class T>
Param records(std::string_view key) {
    return Param{Form::Keyed, {key}, Type::Records, key, &reads_as<std::vector<T>>};
}
template <class T>
Param input() {
    return record<T>("input");
}
inline Param profile_id() { return K({"profileId", "profile_id"}, Type::Text); }
inline Param auto_start() { return O({"autoStart", "auto_start"}, Type::Bool); }
inline Param repo_id() { return K({"repoId", "repo_id"}, Type::Text); }
inline Param skill_id() { return K({"skillId", "skill_id"}, Type::Text); }

}  // namespace vorn::commands::web
