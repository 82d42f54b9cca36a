#include "core/json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/bytes.hpp"

namespace vorn::core::json {

namespace {

// Lays out shortest-round-trip digits the way our number texts read: `digits` holds the
// significant digits (no sign, no dot), the value being 0.digits x 10^point.
// `max_point` is the largest decimal-point position still written in plain form.
std::string layout(bool negative, std::string_view digits, int point, int max_point) {
    std::string out;
    if (negative) out += '-';
    int len = static_cast<int>(digits.size());
    if (point > 0 && point <= max_point) {
        if (len <= point) {
            out.append(digits);
            out.append(static_cast<std::size_t>(point - len), '0');
            out += ".0";
        } else {
            out.append(digits.substr(0, static_cast<std::size_t>(point)));
            out += '.';
            out.append(digits.substr(static_cast<std::size_t>(point)));
        }
    } else if (point <= 0 && point > -5) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

// Splits std::to_chars' shortest scientific text ("1.2345e+02") into digits and point.
template <class F>
std::string shortest(F v, int max_point) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    auto epos = text.find('e');
    std::string_view mant = text.substr(0, epos);
    int exp = 0;
    std::string_view exp_text = text.substr(epos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return layout(negative, digits, exp + 1, max_point);
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_value(std::string& out, const Value& v, Style style, int indent) {
    switch (v.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case Kind::Number: {
            const Number& n = v.as_number();
            if (!n.text.empty()) out += n.text;
            else out += format_number(n);
            return;
        }
        case Kind::String: append_quoted(out, v.as_string()); return;
        case Kind::Array: {
            const Array& a = v.as_array();
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t k = 0; k < a.size(); ++k) {
                if (k) out += ',';
                if (style == Style::Pretty) newline(out, indent + 1);
                write_value(out, a[k], style, indent + 1);
            }
            if (style == Style::Pretty) newline(out, indent);
            out += ']';
            return;
        }
        case Kind::Object: {
            const Object& o = v.as_object();
            if (o.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            auto emit = [&](const Member& m, bool first) {
                if (!first) out += ',';
                if (style == Style::Pretty) newline(out, indent + 1);
                append_quoted(out, m.key);
                out += style == Style::Pretty ? ": " : ":";
                write_value(out, m.value, style, indent + 1);
            };
            const auto key_less = [](const Member& a, const Member& b) { return a.key < b.key; };
            if (style == Style::Sorted && !std::is_sorted(o.begin(), o.end(), key_less)) {
                // Members already in order (equal keys included) are written as they stand.
                constexpr std::size_t on_stack = 32;
                std::array<const Member*, on_stack> small;
                std::vector<const Member*> large;
                const Member** order = small.data();
                if (o.size() > on_stack) {
                    large.resize(o.size());
                    order = large.data();
                }
                for (std::size_t k = 0; k < o.size(); ++k) order[k] = &o[k];
                const auto ptr_less = [](const Member* a, const Member* b) { return a->key < b->key; };
                if (o.size() <= on_stack) {
                    // A stable insertion sort: no buffer taken for a small object.
                    for (std::size_t k = 1; k < o.size(); ++k) {
                        const Member* m = order[k];
                        std::size_t j = k;
                        for (; j > 0 && ptr_less(m, order[j - 1]); --j) order[j] = order[j - 1];
                        order[j] = m;
                    }
                } else {
                    std::stable_sort(order, order + o.size(), ptr_less);
                }
                for (std::size_t k = 0; k < o.size(); ++k) emit(*order[k], k == 0);
            } else {
                for (std::size_t k = 0; k < o.size(); ++k) emit(o[k], k == 0);
            }
            if (style == Style::Pretty) newline(out, indent);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string write_sorted_sized(const Value& v, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint + size_hint / 16 + 256);
    write_to(out, v, Style::Sorted);
    return out;
}

std::string format_f64(double v) { return shortest(v, 16); }
std::string format_f32(float v) { return shortest(v, 13); }

// Declared with Number; made here, beside the digits it keeps.
Number Number::from_f32(float v) {
    Number n = from_f64(static_cast<double>(v));
    if (std::isfinite(v)) n.text = format_f32(v);
    return n;
}

std::string format_number(const Number& n) {
    if (!n.text.empty()) return n.text;
    switch (n.type) {
        case Number::Type::U64: return std::to_string(n.u);
        case Number::Type::I64: return std::to_string(n.i);
        default: return format_f64(n.f);
    }
}

namespace {

// 0: written as it is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

}  // namespace

namespace {

// The escape of byte `c` (one with an entry in escape_table) at `out`; gives the end written.
inline char* put_escape(char* out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const char e = escape_table[c];
    out[0] = '\\';
    out[1] = e;
    if (e != 'u') return out + 2;
    out[2] = '0';
    out[3] = '0';
    out[4] = hex[c >> 4];
    out[5] = hex[c & 0xF];
    return out + 6;
}

// The escaped bytes of [p, end), without quotes, at `out` (room for six bytes per byte); gives
// the end of what was written. Plain runs are copied a block at a time as they are looked at
// (a block is stored whole, which the room allows, and only the bytes before its first byte to
// escape count); bytes to escape that come in a row are written in one go.
char* write_escaped(char* out, const char* p, const char* end) {
#if VORN_SSE2
    // Away from the end, a block's bytes to escape are walked by its mask, each plain stretch
    // between them stored as a whole block (the source holds sixteen more bytes).
    while (end - p >= 32) {
        unsigned mask = detail::special_mask<false>(p);
        if (mask == 0) {
            std::memcpy(out, p, 16);
            out += 16;
            p += 16;
            continue;
        }
        unsigned from = 0;
        do {
            const auto k = static_cast<unsigned>(std::countr_zero(mask));
            std::memcpy(out, p + from, 16);
            out = put_escape(out + (k - from), static_cast<unsigned char>(p[k]));
            from = k + 1;
            mask &= mask - 1;
        } while (mask != 0);
        std::memcpy(out, p + from, 16);
        out += 16 - from;
        p += 16;
    }
#endif
    for (;;) {
        if (end - p >= static_cast<std::ptrdiff_t>(detail::block_size)) {
            std::memcpy(out, p, detail::block_size);
            const std::size_t k = detail::first_special<false>(p);
            out += k;
            p += k;
            if (k == detail::block_size) continue;
        } else {
            while (p != end && escape_table[static_cast<unsigned char>(*p)] == 0) *out++ = *p++;
            if (p == end) return out;
        }
        do {
            out = put_escape(out, static_cast<unsigned char>(*p++));
        } while (p != end && escape_table[static_cast<unsigned char>(*p)] != 0);
    }
}

}  // namespace

char* write_quoted(char* out, std::string_view s) {
    *out++ = '"';
    out = write_escaped(out, s.data(), s.data() + s.size());
    *out++ = '"';
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const std::size_t run = detail::plain_run<false>(p, end);
    const std::size_t at = out.size();
    if (run == s.size()) {
        // No escape (names, ids, most values): the quotes and one copy, in the room taken once.
        const std::size_t size = at + s.size() + 2;
        out.resize_and_overwrite(size, [&](char* d, std::size_t) noexcept {
            d[at] = '"';
            if (run != 0) std::memcpy(d + at + 1, p, run);
            d[size - 1] = '"';
            return size;
        });
        return;
    }
    // A short text with escapes is written in place, in room for its longest form.
    constexpr std::size_t short_text = 256;
    if (s.size() <= short_text) {
        out.resize_and_overwrite(at + quoted_size_bound(s.size()), [&](char* d, std::size_t) noexcept {
            return static_cast<std::size_t>(write_quoted(d + at, s) - d);
        });
        return;
    }
    // A long one: written in place a piece at a time, each piece in room for its longest form
    // (the room beyond what is written stays spare capacity, at most a piece's worth).
    out += '"';
    constexpr std::size_t piece = 4096;
    while (p != end) {
        const std::size_t take = std::min<std::size_t>(piece, static_cast<std::size_t>(end - p));
        const std::size_t from = out.size();
        out.resize_and_overwrite(from + 6 * take, [&](char* d, std::size_t) noexcept {
            return static_cast<std::size_t>(write_escaped(d + from, p, p + take) - d);
        });
        p += take;
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

void write_to(std::string& out, const Value& v, Style style) { write_value(out, v, style, 0); }

std::string write(const Value& v, Style style) {
    std::string out;
    // A parsed value's source length is a good first guess of its written length.
    if (v.source_end() > v.source_begin()) out.reserve(v.source_end() - v.source_begin() + 64);
    write_value(out, v, style, 0);
    return out;
}

}  // namespace vorn::core::json
