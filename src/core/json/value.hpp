#pragma once
// The JSON value type used everywhere in vorn.
//
// Objects are vectors of members in document order: duplicate keys stay visible (the record
// reader refuses them) and insertion order is kept. Numbers keep their kind and, when they
// were parsed, their original text, so that a body we rewrite writes a client's `0.7` back
// as `0.7`. Each parsed value remembers where it stood in its source text.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value_fwd.hpp"

namespace vorn::core::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
    enum class Type : std::uint8_t { U64, I64, F64 };
    Type type = Type::U64;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    // The number's text as it was parsed (or as a caller fixed it); empty when the number was
    // built from a C++ value, in which case the writers format it.
    std::string text;

    Number() : u(0) {}
    static Number from_u64(std::uint64_t v) { Number n; n.type = Type::U64; n.u = v; return n; }
    static Number from_i64(std::int64_t v) {
        Number n;
        if (v >= 0) { n.type = Type::U64; n.u = static_cast<std::uint64_t>(v); }
        else { n.type = Type::I64; n.i = v; }
        return n;
    }
    static Number from_f64(double v) { Number n; n.type = Type::F64; n.f = v; return n; }
    // An f32 value: written in the shortest form that reads back to the same f32.
    static Number from_f32(float v);

    [[nodiscard]] bool is_integer() const { return type != Type::F64; }
    [[nodiscard]] double as_double() const {
        switch (type) {
            case Type::U64: return static_cast<double>(u);
            case Type::I64: return static_cast<double>(i);
            default: return f;
        }
    }
    bool operator==(const Number& o) const;
};


class Value {
public:
    Value() : data_(std::in_place_index<0>, nullptr) {}
    Value(std::nullptr_t) : data_(std::in_place_index<0>, nullptr) {}
    Value(bool b) : data_(std::in_place_index<1>, b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I v)
        : data_(std::in_place_index<2>, std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(v))
                                                             : Number::from_u64(static_cast<std::uint64_t>(v))) {}
    Value(double v) : data_(std::in_place_index<2>, Number::from_f64(v)) {}
    Value(Number n) : data_(std::in_place_index<2>, std::move(n)) {}
    Value(std::string s) : data_(std::in_place_index<3>, std::move(s)) {}
    Value(std::string_view s) : data_(std::in_place_index<3>, s) {}
    Value(const char* s) : data_(std::in_place_index<3>, s) {}
    Value(Array a) : data_(std::in_place_index<4>, std::move(a)) {}
    Value(Object o);

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
    [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

    // Unchecked accessors (the kind must match).
    [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
    [[nodiscard]] const Number& as_number() const { return std::get<Number>(data_); }
    [[nodiscard]] Number& as_number() { return std::get<Number>(data_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(data_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(data_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(data_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(data_); }

    // Makes this a string built in place from `args` (as std::string's constructor takes them).
    template <class... Args>
    std::string& emplace_string(Args&&... args) {
        return data_.emplace<std::string>(std::forward<Args>(args)...);
    }

    // Checked accessors: null when the kind does not match.
    [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* if_array() { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* if_object() { return std::get_if<Object>(&data_); }
    [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&data_); }
    [[nodiscard]] const Number* if_number() const { return std::get_if<Number>(&data_); }

    // Convenience readers: the value when it has that kind (and, for integers, fits).
    [[nodiscard]] std::string_view string_or(std::string_view fallback) const;
    [[nodiscard]] const std::string* get_string(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;
    [[nodiscard]] std::optional<double> as_f64() const;

    // Object members. `find` returns the first member with that key, or null when this is not
    // an object or has no such key.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] Value* find(std::string_view key);
    // Sets the first member with that key (appending it when absent); turns a null into an
    // empty object first. Returns the stored value.
    Value& set(std::string_view key, Value v);
    // Removes every member with that key; true when one was removed.
    bool erase(std::string_view key);
    // Appends to an array (turning a null into an empty array first).
    Value& push(Value v);

    // JSON Pointer (RFC 6901) lookup; null when the path does not resolve.
    [[nodiscard]] const Value* pointer(std::string_view path) const;
    [[nodiscard]] Value* pointer(std::string_view path);

    // Where the value stood in the text it was parsed from (byte offsets, end exclusive);
    // zero for values built in code.
    [[nodiscard]] std::uint32_t source_begin() const { return begin_; }
    [[nodiscard]] std::uint32_t source_end() const { return end_; }
    void set_source(std::uint32_t begin, std::uint32_t end) { begin_ = begin; end_ = end; }

    // Structural equality (numbers compare by kind and value; object member order matters).
    bool operator==(const Value& o) const;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value(Object o) : data_(std::in_place_index<5>, std::move(o)) {}

// Puts the members of every object in ascending byte order of their keys, at every level (a
// key given twice keeps its members' relative order), as the sorted writer writes them.
void sort_keys(Value& v);

// The name of a value's kind as error texts give it ("null", "boolean", "string", ...).
std::string_view kind_name(Kind k);

}  // namespace vorn::core::json
