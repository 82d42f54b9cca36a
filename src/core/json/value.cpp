/*
 * Implements lookup, editing, comparison and key sorting for the JSON value tree. Objects are
 * searched member by member from the front, so the first of several equal keys is the one that
 * reads and set reach, while erase removes them all. Path lookup goes down one token at a time
 * using the same search.
 */
#include "core/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vorn::core::json {

// The stored text takes no part, so doubles written as 0.7 and 0.70 are equal.
bool Number::operator==(const Number& o) const {
    if (type != o.type) {
        // 3 and 3.0 are different kinds; but an i64/u64 pair only differs by sign range.
        return false;
    }
    switch (type) {
        case Type::U64: return u == o.u;
        case Type::I64: return i == o.i;
        default: return f == o.f;
    }
}

// The view points into this value's string or the fallback's storage, so it lasts only as long as
// they do.
std::string_view Value::string_or(std::string_view fallback) const {
    if (const auto* s = if_string()) return *s;
    return fallback;
}

const std::string* Value::get_string(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->if_string() : nullptr;
}

std::optional<std::uint64_t> Value::as_u64() const {
    const Number* n = if_number();
    if (!n) return std::nullopt;
    // An I64 number gives none whatever it holds. Number::from_i64 stores non-negative values as
    // U64, so a signed 5 built that way still reads here.
    if (n->type == Number::Type::U64) return n->u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    const Number* n = if_number();
    if (!n) return std::nullopt;
    if (n->type == Number::Type::I64) return n->i;
    // Unsigned values up to 9223372036854775807 convert; one more gives none instead of wrapping
    // to a negative.
    if (n->type == Number::Type::U64 && n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(n->u);
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    const Number* n = if_number();
    if (!n) return std::nullopt;
    // Integers beyond 2^53 may be rounded.
    return n->as_double();
}

const Value* Value::find(std::string_view key) const {
    const Object* o = if_object();
    if (!o) return nullptr;
    for (const auto& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Any kind other than null or object makes as_object throw std::bad_variant_access. The returned
// reference can dangle once another member is added, because the vector may reallocate.
Value& Value::set(std::string_view key, Value v) {
    if (is_null()) data_ = Object{};
    Object& o = as_object();
    for (auto& m : o) {
        if (m.key == key) {
            m.value = std::move(v);
            return m.value;
        }
    }
    o.push_back(Member{std::string(key), std::move(v)});
    return o.back().value;
}

bool Value::erase(std::string_view key) {
    Object* o = if_object();
    if (!o) return false;
    auto before = o->size();
    std::erase_if(*o, [&](const Member& m) { return m.key == key; });
    return o->size() != before;
}

Value& Value::push(Value v) {
    if (is_null()) data_ = Array{};
    // Throws std::bad_variant_access unless the value is now an array.
    Array& a = as_array();
    a.push_back(std::move(v));
    return a.back();
}

namespace {

// Decodes one reference token of a JSON Pointer ("~1" is "/", "~0" is "~").
std::string unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    // One pass, so decoded characters are not decoded again: "~01" becomes "~1", not "/". A tilde
    // followed by anything else is kept as it is.
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            if (token[i + 1] == '1') { out += '/'; ++i; continue; }
            if (token[i + 1] == '0') { out += '~'; ++i; continue; }
        }
        out += token[i];
    }
    return out;
}

bool array_index(std::string_view token, std::size_t& index) {
    // "0" is an index but "01" is not. The check below also refuses signs, trailing characters and
    // numbers too large for size_t.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return false;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
    return ec == std::errc() && p == token.data() + token.size();
}

}  // namespace

// The path is split at slashes before tokens are decoded, so an escaped slash stays inside its
// key. An empty path gives this value, while "/" looks up the member whose key is empty.
const Value* Value::pointer(std::string_view path) const {
    if (path.empty()) return this;
    if (path[0] != '/') return nullptr;
    const Value* cur = this;
    std::size_t pos = 1;
    while (true) {
        std::size_t next = path.find('/', pos);
        std::string_view raw = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::string token = unescape_token(raw);
        // The container decides what a token means: "0" is a key in an object and a position in an
        // array.
        if (const Object* o = cur->if_object()) {
            cur = cur->find(token);
            (void)o;
        } else if (const Array* a = cur->if_array()) {
            std::size_t idx = 0;
            if (!array_index(token, idx) || idx >= a->size()) return nullptr;
            cur = &(*a)[idx];
        } else {
            return nullptr;
        }
        if (!cur) return nullptr;
        if (next == std::string_view::npos) return cur;
        pos = next + 1;
    }
}

Value* Value::pointer(std::string_view path) {
    return const_cast<Value*>(static_cast<const Value*>(this)->pointer(path));
}

// Source offsets are left out, so equal values from different places in a text compare equal.
bool Value::operator==(const Value& o) const { return data_ == o.data_; }

void sort_keys(Value& v) {
    if (auto* a = v.if_array()) {
        for (auto& e : *a) sort_keys(e);
    } else if (auto* o = v.if_object()) {
        // The sort must be stable: with repeated keys, find returns the first, and that has to be
        // the same member before and after.
        std::stable_sort(o->begin(), o->end(), [](const Member& x, const Member& y) { return x.key < y.key; });
        for (auto& m : *o) sort_keys(m.value);
    }
}

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    // Reached only when k holds a number outside the enumerators.
    return "value";
}

}  // namespace vorn::core::json
