#pragma once
// The one record codec. Records and their schemas are declared as "core/record/declare.hpp"
// describes.
//
// One reader serves JSON text, JSON values and TOML text and produces the error texts users
// see ("missing field `name`", "invalid length 1, expected struct ApiKeyPool with 5 elements",
// ...); one writer produces JSON values (written compact, pretty or sorted by the caller) and
// TOML text.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/record/declare.hpp"
#include "core/record/toml.hpp"
#include "core/result.hpp"

namespace vorn::core::record {

using json::Value;

// ---------------------------------------------------------------------------------------------
// Reading

enum class Origin : std::uint8_t { Value, JsonText, Toml };

// The state of one read: where the input came from and the first error met.
struct Reader {
    Origin origin = Origin::Value;
    std::string_view text;  // the source text for JsonText and Toml

    std::string message;
    bool has_error = false;
    std::uint32_t offset_begin = 0;
    std::uint32_t offset_end = 0;

    // The decoding path: the member names and array positions that lead to the value being
    // read. The keys point into the value being read, which outlives the read.
    struct Step {
        std::string_view key;
        std::size_t index = 0;
        bool is_index = false;
    };
    std::vector<Step> path;
    // The path where the first error was met: names joined by ".", positions as "[n]"
    // ("args.items[2].name"); empty for an error at the top.
    std::string error_path;

    // Records the error at `node` (positions come from the node's source region). Returns
    // false so readers can `return r.fail(...)`.
    bool fail(std::string msg, const Value& node);
    bool fail_at(std::string msg, std::uint32_t begin, std::uint32_t end);

    // The finished error text (with the position for text reads).
    [[nodiscard]] Error error() const;
};

// Keeps one step on the reader's path while it lives.
class PathStep {
public:
    PathStep(Reader& r, std::string_view key) : r_(r) { r_.path.push_back(Reader::Step{key, 0, false}); }
    PathStep(Reader& r, std::size_t index) : r_(r) { r_.path.push_back(Reader::Step{{}, index, true}); }
    PathStep(const PathStep&) = delete;
    PathStep& operator=(const PathStep&) = delete;
    ~PathStep() { r_.path.pop_back(); }

private:
    Reader& r_;
};

// Texts shared by the readers.
std::string describe(const Value& found);  // "string \"x\"", "integer `5`", "null", "map", ...
bool fail_type(Reader& r, const Value& found, std::string_view expected);
std::string unknown_variant_text(std::string_view given, const std::string_view* names, std::size_t count);
std::string invalid_length_text(std::size_t got, std::string_view expectation);
std::string struct_expectation(std::string_view kind, std::string_view name, std::size_t fields);

template <class T, class = void>
struct Codec;  // read(T&, const Value&, Reader&) -> bool; write(const T&) -> Value

// Strings
template <>
struct Codec<std::string> {
    static bool read(std::string& out, const Value& v, Reader& r) {
        if (const auto* s = v.if_string()) {
            out = *s;
            return true;
        }
        return fail_type(r, v, "a string");
    }
    static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
    static bool read(bool& out, const Value& v, Reader& r) {
        if (const auto* b = v.if_bool()) {
            out = *b;
            return true;
        }
        return fail_type(r, v, "a boolean");
    }
    static Value write(bool b) { return Value(b); }
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}

bool read_integer(const Value& v, Reader& r, std::string_view type_name, bool is_signed, std::int64_t min,
                  std::uint64_t max, std::uint64_t& magnitude, bool& negative);

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static bool read(I& out, const Value& v, Reader& r) {
        std::uint64_t mag = 0;
        bool neg = false;
        if (!read_integer(v, r, integer_name<I>(), std::is_signed_v<I>,
                          static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<I>::max()), mag, neg))
            return false;
        if (neg) out = static_cast<I>(-static_cast<std::int64_t>(mag - 1) - 1);
        else out = static_cast<I>(mag);
        return true;
    }
    static Value write(I v) { return Value(v); }
};

template <>
struct Codec<double> {
    static bool read(double& out, const Value& v, Reader& r) {
        if (const auto* n = v.if_number()) {
            out = n->as_double();
            return true;
        }
        return fail_type(r, v, "f64");
    }
    static Value write(double d) { return Value(d); }
};

template <>
struct Codec<float> {
    static bool read(float& out, const Value& v, Reader& r) {
        if (const auto* n = v.if_number()) {
            out = static_cast<float>(n->as_double());
            return true;
        }
        return fail_type(r, v, "f32");
    }
    static Value write(float f) { return Value(json::Number::from_f32(f)); }
};

// A free-form JSON value, kept as it is.
template <>
struct Codec<Value> {
    static bool read(Value& out, const Value& v, Reader&) {
        out = v;
        return true;
    }
    static Value write(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(std::optional<T>& out, const Value& v, Reader& r) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T inner{};
        if (!Codec<T>::read(inner, v, r)) return false;
        out = std::move(inner);
        return true;
    }
    static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(std::vector<T>& out, const Value& v, Reader& r) {
        const auto* a = v.if_array();
        if (!a) return fail_type(r, v, "a sequence");
        std::vector<T> items;
        items.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            PathStep step(r, i);
            T item{};
            if (!Codec<T>::read(item, (*a)[i], r)) return false;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return true;
    }
    static Value write(const std::vector<T>& v) {
        json::Array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(Codec<T>::write(e));
        return Value(std::move(a));
    }
};

// Maps with text keys; written in ascending key order. A key given twice keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static bool read(std::map<std::string, T>& out, const Value& v, Reader& r) {
        const auto* o = v.if_object();
        if (!o) return fail_type(r, v, "a map");
        std::map<std::string, T> items;
        for (const auto& m : *o) {
            PathStep step(r, m.key);
            T item{};
            if (!Codec<T>::read(item, m.value, r)) return false;
            items.insert_or_assign(m.key, std::move(item));
        }
        out = std::move(items);
        return true;
    }
    static Value write(const std::map<std::string, T>& v) {
        json::Object o;
        o.reserve(v.size());
        for (const auto& [k, e] : v) o.push_back(json::Member{k, Codec<T>::write(e)});
        return Value(std::move(o));
    }
};

// Points in time (UTC): read from RFC 3339 text with any offset, written with "Z" and the
// fewest fraction digits (0, 3, 6 or 9) that hold the value exactly.

std::string format_utc(UtcTime t);
std::optional<UtcTime> parse_utc(std::string_view text, std::string* why = nullptr);

template <>
struct Codec<UtcTime> {
    static bool read(UtcTime& out, const Value& v, Reader& r);
    static Value write(UtcTime t) { return Value(format_utc(t)); }
};

// ---- unit enumerations ----

bool read_enum_name(const Value& v, Reader& r, const std::string_view* names, std::size_t count,
                    std::size_t& index);

template <class E>
struct Codec<E, std::enable_if_t<HasEnum<E>>> {
    static constexpr auto& table = Enum<E>::spellings;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
    static constexpr std::array<std::string_view, count> names = [] {
        std::array<std::string_view, count> n{};
        for (std::size_t i = 0; i < count; ++i) n[i] = table[i].text;
        return n;
    }();

    static bool read(E& out, const Value& v, Reader& r) {
        std::size_t index = 0;
        if (!read_enum_name(v, r, names.data(), count, index)) return false;
        out = table[index].value;
        return true;
    }
    static std::string_view text(E e) {
        for (const auto& s : table)
            if (s.value == e && s.written) return s.text;
        for (const auto& s : table)
            if (s.value == e) return s.text;
        return {};
    }
    static Value write(E e) { return Value(text(e)); }
};

// The written spelling of an enumeration value.
template <class E>
    requires HasEnum<E>
std::string_view enum_text(E e) {
    return Codec<E>::text(e);
}

// Reads an enumeration from a bare text (exact match).
template <class E>
    requires HasEnum<E>
Result<E> enum_from_text(std::string_view text) {
    Reader r;
    E out{};
    if (!Codec<E>::read(out, Value(text), r)) return fail(r.error());
    return out;
}

// ---- records ----

namespace detail {

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

template <class T>
constexpr bool is_variant_record() {
    if constexpr (requires { Schema<T>::variant; }) return Schema<T>::variant;
    else return false;
}

template <class T>
std::string expectation() {
    return struct_expectation(is_variant_record<T>() ? "struct variant" : "struct", Schema<T>::name,
                              field_count<T>());
}

template <class F>
bool read_field(const F& f, typename F::Record& rec, const Value& v, Reader& r) {
    auto& m = rec.*(f.member);
    if (f.read_with) return f.read_with(m, v, r);
    return Codec<typename F::Member>::read(m, v, r);
}

template <class F>
Value write_field(const F& f, const typename F::Record& rec) {
    const auto& m = rec.*(f.member);
    if (f.write_with) return f.write_with(m);
    return Codec<typename F::Member>::write(m);
}

// Calls fn(field, index) for each field, stopping when fn returns false.
template <class T, class Fn>
bool each_field(Fn&& fn) {
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            return (... && fn(f, i++));
        },
        Schema<T>::fields);
}

template <class T>
void after_read(T& rec) {
    if constexpr (requires { Schema<T>::after_read(rec); }) Schema<T>::after_read(rec);
}

// Reads the record from an object, skipping the key `ignored` (a tag key).
template <class T>
bool read_object(T& out, const Value& v, Reader& r, std::string_view ignored = {}) {
    constexpr std::size_t n = field_count<T>();
    std::array<bool, n> seen{};
    T rec{};
    for (const auto& m : v.as_object()) {
        if (!ignored.empty() && m.key == ignored) continue;
        bool ok = true;
        each_field<T>([&](const auto& f, std::size_t i) {
            if (!f.matches(m.key)) return true;
            PathStep step(r, m.key);
            if (seen[i]) {
                ok = r.fail_at("duplicate field `" + std::string(f.key) + "`", m.value.source_begin(),
                               m.value.source_begin());
            } else {
                seen[i] = true;
                ok = read_field(f, rec, m.value, r);
            }
            return false;
        });
        if (!ok) return false;
    }
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
        if (seen[i] || f.presence != Presence::Required) return true;
        return r.fail_at("missing field `" + std::string(f.key) + "`", v.source_end(), v.source_end());
    });
    if (!ok) return false;
    after_read(rec);
    out = std::move(rec);
    return true;
}

// Reads the record from the elements [first, end) of an array.
template <class T>
bool read_positional(T& out, const Value& v, Reader& r, std::size_t first = 0) {
    constexpr std::size_t n = field_count<T>();
    const auto& a = v.as_array();
    std::size_t given = a.size() - first;
    T rec{};
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
        if (i < given) {
            PathStep step(r, first + i);
            return read_field(f, rec, a[first + i], r);
        }
        if (f.presence == Presence::OptionalTail || f.presence == Presence::Default) return true;
        return r.fail_at(invalid_length_text(given, expectation<T>()), v.source_end(), v.source_end());
    });
    if (!ok) return false;
    if (given > n)
        return r.fail_at(invalid_length_text(given, "fewer elements in array"), v.source_end(), v.source_end());
    after_read(rec);
    out = std::move(rec);
    return true;
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<HasSchema<T>>> {
    static bool read(T& out, const Value& v, Reader& r) {
        if (v.is_object()) return detail::read_object(out, v, r);
        if (v.is_array()) return detail::read_positional(out, v, r);
        std::string what = detail::is_variant_record<T>() ? "struct variant " : "struct ";
        what += Schema<T>::name;
        return fail_type(r, v, what);
    }
    static Value write(const T& rec) {
        json::Object o;
        o.reserve(detail::field_count<T>());
        detail::each_field<T>([&](const auto& f, std::size_t) {
            if (f.skip && f.skip(rec.*(f.member))) return true;
            o.push_back(json::Member{std::string(f.key), detail::write_field(f, rec)});
            return true;
        });
        return Value(std::move(o));
    }
};

// ---- tagged enumerations ----

template <class... Alts>
struct Codec<std::variant<Alts...>, std::enable_if_t<HasTagged<std::variant<Alts...>>>> {
    using V = std::variant<Alts...>;
    static constexpr auto& names = Tagged<V>::variants;
    static_assert(names.size() == sizeof...(Alts));

    template <std::size_t I = 0>
    static bool read_alt(std::size_t index, V& out, const Value& v, Reader& r, bool positional) {
        if constexpr (I < sizeof...(Alts)) {
            if (index != I) return read_alt<I + 1>(index, out, v, r, positional);
            using A = std::variant_alternative_t<I, V>;
            A alt{};
            bool ok = positional ? detail::read_positional(alt, v, r, 1)
                                 : detail::read_object(alt, v, r, Tagged<V>::tag);
            if (!ok) return false;
            out = std::move(alt);
            return true;
        } else {
            return false;
        }
    }

    static std::string expectation() { return "internally tagged enum " + std::string(Tagged<V>::name); }

    static bool read(V& out, const Value& v, Reader& r) {
        const Value* tag = nullptr;
        bool positional = false;
        if (const auto* o = v.if_object()) {
            for (const auto& m : *o) {
                if (m.key != Tagged<V>::tag) continue;
                if (tag)
                    return r.fail_at("duplicate field `" + std::string(Tagged<V>::tag) + "`",
                                     m.value.source_begin(), m.value.source_begin());
                tag = &m.value;
            }
            if (!tag)
                return r.fail_at("missing field `" + std::string(Tagged<V>::tag) + "`", v.source_end(),
                                 v.source_end());
        } else if (const auto* a = v.if_array(); a && !a->empty()) {
            tag = &a->front();
            positional = true;
        } else {
            return fail_type(r, v, expectation());
        }
        const auto* name = tag->if_string();
        if (!name) return fail_type(r, *tag, "variant identifier");
        std::size_t index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == *name) index = i;
        if (index == names.size())
            return r.fail(unknown_variant_text(*name, names.data(), names.size()), *tag);
        return read_alt(index, out, v, r, positional);
    }

    static Value write(const V& v) {
        return std::visit(
            [&](const auto& alt) {
                Value body = Codec<std::remove_cvref_t<decltype(alt)>>::write(alt);
                json::Object o;
                o.push_back(json::Member{std::string(Tagged<V>::tag), Value(names[v.index()])});
                for (auto& m : body.as_object()) o.push_back(std::move(m));
                return Value(std::move(o));
            },
            v);
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
concept Readable = requires(T& t, const Value& v, Reader& r) {
    { Codec<T>::read(t, v, r) } -> std::same_as<bool>;
};

// Reads from a JSON value (errors carry no position).
template <Readable T>
Result<T> from_value(const Value& v) {
    Reader r;
    T out{};
    if (!Codec<T>::read(out, v, r)) return fail(r.error());
    return out;
}

// Reads from a value parsed out of `text` with the given origin (errors carry positions).
template <Readable T>
Result<T> from_parsed(const Value& v, Origin origin, std::string_view text) {
    Reader r;
    r.origin = origin;
    r.text = text;
    T out{};
    if (!Codec<T>::read(out, v, r)) return fail(r.error());
    return out;
}

// A failed read with the decoding path to the value that failed (Reader::error_path).
struct PathFailure {
    std::string path;
    Error error;
};

// As from_parsed, with the decoding path kept beside the error.
template <Readable T>
std::expected<T, PathFailure> from_parsed_with_path(const Value& v, Origin origin, std::string_view text) {
    Reader r;
    r.origin = origin;
    r.text = text;
    T out{};
    if (!Codec<T>::read(out, v, r)) return std::unexpected(PathFailure{r.error_path, r.error()});
    return out;
}

// Parses JSON text and reads it. Parser and record errors end with " at line L column C".
Result<Value> parse_json_text(std::string_view text);
template <Readable T>
Result<T> read_json(std::string_view text) {
    auto v = parse_json_text(text);
    if (!v) return fail(v.error());
    return from_parsed<T>(*v, Origin::JsonText, text);
}

// Parses TOML text ("core/record/toml.hpp") and reads it. Errors are TOML error blocks.
template <Readable T>
Result<T> read_toml(std::string_view text) {
    auto v = parse_toml_text(text);
    if (!v) return fail(v.error());
    return from_parsed<T>(*v, Origin::Toml, text);
}

template <class T>
Value to_value(const T& v) {
    return Codec<T>::write(v);
}

template <class T>
std::string write_json(const T& v, json::Style style = json::Style::Compact) {
    return json::write(Codec<T>::write(v), style);
}

// TOML text of a record, through the ordered TOML writer.
template <class T>
std::string write_toml(const T& v) {
    return write_toml_value(Codec<T>::write(v));
}

}  // namespace vorn::core::record
