#include "core/record/record.hpp"

#include <charconv>

#include "core/json/parse.hpp"
#include "core/time/format.hpp"

namespace vorn::core::record {

namespace {

// Rust-like debug form of a string inside an error text.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

bool Reader::fail(std::string msg, const Value& node) {
    return fail_at(std::move(msg), node.source_begin(), node.source_end());
}

bool Reader::fail_at(std::string msg, std::uint32_t begin, std::uint32_t end) {
    if (!has_error) {
        has_error = true;
        message = std::move(msg);
        offset_begin = begin;
        offset_end = end;
        for (const auto& step : path) {
            if (step.is_index) {
                error_path += "[" + std::to_string(step.index) + "]";
            } else {
                if (!error_path.empty()) error_path += '.';
                error_path += step.key;
            }
        }
    }
    return false;
}

Error Reader::error() const {
    switch (origin) {
        case Origin::Value: return Error(message);
        case Origin::JsonText: {
            auto p = json::position_at(text, offset_end);
            return Error(message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column));
        }
        case Origin::Toml: return Error(toml_error_block(text, offset_begin, offset_end, message));
    }
    return Error(message);
}

std::string describe(const Value& found) {
    switch (found.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return found.as_bool() ? "boolean `true`" : "boolean `false`";
        case json::Kind::Number: {
            const auto& n = found.as_number();
            if (n.type == json::Number::Type::U64) return "integer `" + std::to_string(n.u) + "`";
            if (n.type == json::Number::Type::I64) return "integer `" + std::to_string(n.i) + "`";
            return "floating point `" + json::format_f64(n.f) + "`";
        }
        case json::Kind::String: return "string " + debug_string(found.as_string());
        case json::Kind::Array: return "sequence";
        case json::Kind::Object: return "map";
    }
    return "value";
}

bool fail_type(Reader& r, const Value& found, std::string_view expected) {
    return r.fail("invalid type: " + describe(found) + ", expected " + std::string(expected), found);
}

std::string unknown_variant_text(std::string_view given, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `" + std::string(given) + "`, expected ";
    if (count == 0) return out.substr(0, out.size() - 2) + "there are no variants";
    if (count == 1) return out + "`" + std::string(names[0]) + "`";
    if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string invalid_length_text(std::size_t got, std::string_view expectation) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expectation);
}

std::string struct_expectation(std::string_view kind, std::string_view name, std::size_t fields) {
    return std::string(kind) + " " + std::string(name) + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

bool read_integer(const Value& v, Reader& r, std::string_view type_name, bool is_signed, std::int64_t min,
                  std::uint64_t max, std::uint64_t& magnitude, bool& negative) {
    const auto* n = v.if_number();
    if (!n || n->type == json::Number::Type::F64) return fail_type(r, v, type_name);
    if (n->type == json::Number::Type::U64) {
        if (n->u > max) return r.fail("invalid value: integer `" + std::to_string(n->u) + "`, expected " + std::string(type_name), v);
        magnitude = n->u;
        negative = false;
        return true;
    }
    // Negative.
    if (!is_signed || n->i < min)
        return r.fail("invalid value: integer `" + std::to_string(n->i) + "`, expected " + std::string(type_name), v);
    negative = true;
    magnitude = static_cast<std::uint64_t>(-(n->i + 1)) + 1;
    return true;
}

bool read_enum_name(const Value& v, Reader& r, const std::string_view* names, std::size_t count, std::size_t& index) {
    auto lookup = [&](const std::string& name, const Value& node) {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return r.fail(unknown_variant_text(name, names, count), node);
    };
    if (const auto* s = v.if_string()) return lookup(*s, v);
    if (const auto* o = v.if_object()) {
        if (o->size() != 1) {
            if (r.origin == Origin::JsonText) return r.fail("expected value", v);
            if (r.origin == Origin::Toml) return r.fail("wanted exactly 1 element, more than 1 element", v);
            return r.fail("invalid value: map, expected map with a single key", v);
        }
        const auto& m = o->front();
        if (!lookup(m.key, m.value)) return false;
        bool unit = m.value.is_null() || (r.origin == Origin::Toml && m.value.is_object() && m.value.as_object().empty());
        if (!unit) return fail_type(r, m.value, "unit");
        return true;
    }
    if (r.origin == Origin::JsonText) return r.fail("expected value", v);
    if (r.origin == Origin::Toml) return r.fail("wanted string or table", v);
    return fail_type(r, v, "string or map");
}

Result<Value> parse_json_text(std::string_view text) { return json::parse_value(text); }

// ---- time ----

std::string format_utc(UtcTime t) { return time::format_rfc3339(t); }

std::optional<UtcTime> parse_utc(std::string_view text, std::string* why) {
    auto t = time::parse_rfc3339(text);
    if (!t && why) *why = "input contains invalid characters";
    return t;
}

bool Codec<UtcTime>::read(UtcTime& out, const Value& v, Reader& r) {
    const auto* s = v.if_string();
    if (!s) return fail_type(r, v, "a formatted date and time string");
    std::string why;
    auto t = parse_utc(*s, &why);
    if (!t) return r.fail(why, v);
    out = *t;
    return true;
}

}  // namespace vorn::core::record
