// TOML reading (through toml++) into JSON values with source regions, our ordered writer, and the
// error block of a failed read.

#include "core/record/toml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <toml++/toml.h>

#include "core/json/write.hpp"

namespace vorn::core::record {

using json::Value;

namespace {

// Character (not byte) column of `offset` within its line, counted from 1.
std::uint32_t char_column(std::string_view text, std::size_t line_start, std::size_t offset) {
    std::uint32_t col = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of a character moves
    // the column. In "é=" the "=" is at offset 2 but in column 2, not 3, because the second byte
    // of "é" is skipped.
    for (std::size_t i = line_start; i < offset && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
    return col;
}

// Byte offsets of line starts, to turn toml++'s (line, column) into offsets.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    // `column` counts characters from 1.
    [[nodiscard]] std::uint32_t offset(std::uint32_t line, std::uint32_t column) const {
        if (line == 0) return 0;
        if (line > starts_.size()) return static_cast<std::uint32_t>(text_.size());
        std::size_t pos = starts_[line - 1];
        std::uint32_t col = 1;
        // Each step passes one whole character, its continuation bytes included, and the walk
        // stops at the line break. A column past the end of the line therefore gives the offset of
        // its '\n' and does not run into the next line.
        while (pos < text_.size() && col < column && text_[pos] != '\n') {
            ++pos;
            while (pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) ++pos;
            ++col;
        }
        return static_cast<std::uint32_t>(pos);
    }

private:
    // Only a view: the text must outlive the index.
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

std::string two(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", v);
    return b;
}

std::string date_text(const toml::date& d) {
    char b[16];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                  static_cast<unsigned>(d.day));
    return b;
}

std::string time_text(const toml::time& t) {
    std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    if (t.nanosecond) {
        char b[16];
        std::snprintf(b, sizeof b, ".%09u", static_cast<unsigned>(t.nanosecond));
        // Drops trailing zeros but keeps the dot and at least three digits: 500000000 ns gives
        // ".500", and 123456000 ns gives ".123456".
        std::string frac = b;
        while (frac.size() > 4 && frac.back() == '0') frac.pop_back();
        out += frac;
    }
    return out;
}

// Converts a node and, by recursion, all it holds. JSON has no date or time kind, so those become
// strings; a node of a kind not handled below stays a default Value.
Value convert(const toml::node& node, const LineIndex& lines) {
    Value out;
    if (const auto* t = node.as_table()) {
        // Borrowed keys and node pointers, valid because the table is not changed during this
        // call; sorting them moves no nodes.
        std::vector<std::pair<std::string_view, const toml::node*>> members;
        for (const auto& [k, v] : *t) members.emplace_back(k.str(), &v);
        // toml++ keeps tables sorted by key; the document order is the order of the sources.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.second->source().begin;
            const auto& pb = b.second->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        json::Object obj;
        obj.reserve(members.size());
        for (const auto& [k, v] : members) obj.push_back(json::Member{std::string(k), convert(*v, lines)});
        out = Value(std::move(obj));
    } else if (const auto* a = node.as_array()) {
        json::Array arr;
        arr.reserve(a->size());
        for (const auto& e : *a) arr.push_back(convert(e, lines));
        out = Value(std::move(arr));
    } else if (const auto* s = node.as_string()) {
        out = Value(s->get());
    } else if (const auto* i = node.as_integer()) {
        out = Value(static_cast<std::int64_t>(i->get()));
    } else if (const auto* f = node.as_floating_point()) {
        out = Value(f->get());
    } else if (const auto* b = node.as_boolean()) {
        out = Value(b->get());
    } else if (const auto* d = node.as_date()) {
        out = Value(date_text(d->get()));
    } else if (const auto* tm = node.as_time()) {
        out = Value(time_text(tm->get()));
    } else if (const auto* dt = node.as_date_time()) {
        const auto& v = dt->get();
        std::string text = date_text(v.date) + "T" + time_text(v.time);
        if (v.offset) {
            // The offset is in signed minutes, and the sign is written before the value is split.
            // For -330 the text gets "-", then 330 / 60 = 5 and 330 % 60 = 30, so "-05:30". A
            // date-time without an offset gets no suffix at all.
            int m = v.offset->minutes;
            if (m == 0) {
                text += "Z";
            } else {
                text += m < 0 ? "-" : "+";
                m = std::abs(m);
                text += two(static_cast<unsigned>(m / 60)) + ":" + two(static_cast<unsigned>(m % 60));
            }
        }
        out = Value(std::move(text));
    }
    // Set last, because the branches above replace `out` as a whole and would lose a region set
    // earlier.
    const auto& src = node.source();
    out.set_source(lines.offset(src.begin.line, src.begin.column), lines.offset(src.end.line, src.end.column));
    return out;
}

bool bare_key(std::string_view k) {
    // An empty key is legal in TOML only in quotes.
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Quoting keeps a key such as a.b a single key; written bare, its dot would be read as a path
// separator.
void append_key(std::string& out, std::string_view k) {
    if (bare_key(k)) {
        out += k;
        return;
    }
    out += '"';
    for (char c : k) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    out += '"';
}

void append_toml_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '"';
    for (char ch : s) {
        // char may be signed, and then the bytes of non-ASCII characters would be negative and
        // pass the `< 0x20` test below. As unsigned values they are 0x80 or more and are copied
        // unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

bool is_table_array(const Value& v) {
    const auto* a = v.if_array();
    // An empty array has no element to put under a [[header]], so it must count as a plain value
    // and be written as [] or it would vanish from the output. One element that is not an object
    // also makes the whole array inline.
    if (!a || a->empty()) return false;
    return std::all_of(a->begin(), a->end(), [](const Value& e) { return e.is_object(); });
}

// Writes a value on a single line. write_table gives objects their own headers, so an object gets
// here only from inside an array that is not an array of tables.
void append_inline(std::string& out, const Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: out += "\"\""; return;  // not reachable through the record writer
        case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case json::Kind::Number: {
            const auto& n = v.as_number();
            // TOML spells the non-finite floats nan, inf and -inf, so they are picked out before
            // the JSON formatter is asked. A number that has its own text goes to format_number
            // instead.
            if (n.type == json::Number::Type::F64 && n.text.empty()) {
                if (std::isnan(n.f)) out += "nan";
                else if (std::isinf(n.f)) out += n.f < 0 ? "-inf" : "inf";
                else out += json::format_f64(n.f);
            } else {
                out += json::format_number(n);
            }
            return;
        }
        case json::Kind::String: append_toml_string(out, v.as_string()); return;
        case json::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                // TOML has no null. Skipping the element closes the gap, so [1, null, 2] is
                // written as [1, 2] and later elements move down by one.
                if (e.is_null()) continue;
                // The separator depends on what was written, not on the index, so a skipped null
                // at the front leaves no stray comma.
                if (!first) out += ", ";
                first = false;
                append_inline(out, e);
            }
            out += ']';
            return;
        }
        case json::Kind::Object: {
            const auto& o = v.as_object();
            if (o.empty()) {
                out += "{}";
                return;
            }
            out += "{ ";
            bool first = true;
            for (const auto& m : o) {
                if (m.value.is_null()) continue;
                if (!first) out += ", ";
                first = false;
                append_key(out, m.key);
                out += " = ";
                append_inline(out, m.value);
            }
            out += " }";
            return;
        }
    }
}

void append_path(std::string& out, const std::vector<std::string>& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        append_key(out, path[i]);
    }
}

// Writes the body of one table whose header, if it needs one, is already in `out`. `path` holds
// the keys from the root to this table and is the same again on return. Two passes are needed: a
// key written after a sub-table's header would belong to that sub-table.
void write_table(std::string& out, std::vector<std::string>& path, const json::Object& obj) {
    for (const auto& m : obj) {
        if (m.value.is_null() || m.value.is_object() || is_table_array(m.value)) continue;
        append_key(out, m.key);
        out += " = ";
        append_inline(out, m.value);
        out += '\n';
    }
    for (const auto& m : obj) {
        if (m.value.is_object()) {
            path.push_back(m.key);
            const auto& sub = m.value.as_object();
            // A table that holds nothing but sub-tables needs no header of its own, since [a.b]
            // already implies a. An empty table does need one, or nothing would show that it
            // exists.
            bool has_plain = sub.empty() || std::any_of(sub.begin(), sub.end(), [](const json::Member& s) {
                                 return !s.value.is_null() && !s.value.is_object() && !is_table_array(s.value);
                             });
            if (has_plain) {
                // A blank line separates a header from what is above it, but the output does not
                // begin with one.
                if (!out.empty()) out += '\n';
                out += '[';
                append_path(out, path);
                out += "]\n";
            }
            write_table(out, path, sub);
            path.pop_back();
        } else if (is_table_array(m.value)) {
            path.push_back(m.key);
            for (const auto& e : m.value.as_array()) {
                if (!out.empty()) out += '\n';
                out += "[[";
                append_path(out, path);
                out += "]]\n";
                // A header such as [a.b] attaches to the latest [[a]] element, so each element is
                // written with all its sub-tables before the next [[a]] is opened.
                write_table(out, path, e.as_object());
            }
            path.pop_back();
        }
    }
}

}  // namespace

std::string toml_error_block(std::string_view text, std::uint32_t begin, std::uint32_t end, std::string_view message) {
    // Offsets past the text are pulled back to its end, and a reversed span becomes empty, so the
    // slices below stay in range.
    if (begin > text.size()) begin = static_cast<std::uint32_t>(text.size());
    if (end < begin) end = begin;
    std::size_t line_start = text.rfind('\n', begin == 0 ? std::string_view::npos : begin - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line_text = text.substr(line_start, line_end - line_start);
    // With CRLF line ends the '\r' is still part of the slice; printed, it could send the cursor
    // back over the line.
    if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
        if (text[i] == '\n') ++line;
    std::uint32_t col = char_column(text, line_start, begin);
    // The caret line shows one source line only, so a span over several lines is cut at the end of
    // the first.
    std::size_t span_end = std::min<std::size_t>(end, line_end);
    // char_column counts from 1, so taking 1 off gives the number of characters in the span. An
    // empty span still gets one caret.
    std::uint32_t width = span_end > begin ? char_column(text, begin, span_end) - 1 : 1;
    if (width == 0) width = 1;

    std::string num = std::to_string(line);
    // As wide as the line number, so that the bars line up for any number of digits.
    std::string pad(num.size(), ' ');
    std::string out = "TOML parse error at line " + num + ", column " + std::to_string(col) + "\n";
    out += pad + " |\n";
    out += num + " | " + std::string(line_text) + "\n";
    out += pad + " | " + std::string(col - 1, ' ') + std::string(width, '^') + "\n";
    out += message;
    out += "\n";
    return out;
}

Result<Value> parse_toml_text(std::string_view text) {
    // Built before the parse because both outcomes need it: convert for the regions and the
    // handler for the position of the error.
    LineIndex lines(text);
    try {
        toml::table table = toml::parse(text);
        Value v = convert(table, lines);
        // Replaces the root table's own region with the whole text.
        v.set_source(0, static_cast<std::uint32_t>(text.size()));
        return v;
    } catch (const toml::parse_error& e) {
        const auto& src = e.source();
        auto begin = lines.offset(src.begin.line, src.begin.column);
        // The same offset is passed twice, so only the start of toml++'s error region is used and
        // the block shows a single caret.
        return fail(toml_error_block(text, begin, begin, e.description()));
    }
}

std::string write_toml_value(const Value& v) {
    std::string out;
    // A TOML document is a table, so any other kind of value gives an empty string. The root
    // starts with an empty path and gets no header.
    if (const auto* o = v.if_object()) {
        std::vector<std::string> path;
        write_table(out, path, *o);
    }
    return out;
}

}  // namespace vorn::core::record
