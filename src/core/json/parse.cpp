#include "core/json/parse.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "core/json/bytes.hpp"
#include "core/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <bit>
#include <cstring>
#include <limits>

namespace vorn::core::json {

Position position_at(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(offset - line_start);
    return p;
}

std::string ParseError::text() const {
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::expected<double, const char*> number_as_double(std::string_view text) {
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        if (std::isinf(d) || d == 0.0) {
            // from_chars leaves d unspecified on range errors: decide by the exponent.
            const auto epos = text.find_first_of("eE");
            const bool tiny = epos != std::string_view::npos && epos + 1 < text.size() && text[epos + 1] == '-';
            if (!tiny) return std::unexpected("number out of range");
            d = text.starts_with('-') ? -0.0 : 0.0;
        }
    } else if (ec != std::errc() || p != text.data() + text.size()) {
        return std::unexpected("invalid number");
    }
    if (std::isinf(d)) return std::unexpected("number out of range");
    return d;
}

bool number_in_range(std::string_view text) {
    // Without an exponent, 300 characters hold neither an overflow nor an underflow.
    if (text.size() <= 300 && text.find_first_of("eE") == std::string_view::npos) return true;
    return number_as_double(text).has_value();
}

namespace {

struct Failure {
    const char* message;
    std::size_t offset;  // the offset error positions are computed from
};

// The members and elements of the objects and arrays still open while a text is parsed, kept
// per thread: each finished object or array takes its own exactly sized vector at once instead of
// growing one by doubling.
struct Scratch {
    std::vector<Member> members;
    std::vector<Value> elements;
    bool busy = false;
};

class Parser {
public:
    Parser(std::string_view text, int depth_limit) : s_(text), n_(text.size()), depth_limit_(depth_limit) {
        thread_local Scratch scratch;
        if (!scratch.busy) {
            scratch_ = &scratch;
            scratch.busy = true;
        } else {
            scratch_ = &own_;
        }
    }
    ~Parser() {
        // A very wide document leaves no large scratch behind on the thread.
        constexpr std::size_t keep = 4096;
        scratch_->members.clear();
        scratch_->elements.clear();
        if (scratch_->members.capacity() > keep) scratch_->members = {};
        if (scratch_->elements.capacity() > keep) scratch_->elements = {};
        scratch_->busy = false;
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    std::expected<Value, ParseError> run() {
        Value v;
        if (!parse_value(v, 0)) return std::unexpected(make_error());
        skip_ws();
        if (i_ < n_) {
            fail_peek("trailing characters");
            return std::unexpected(make_error());
        }
        return v;
    }

private:
    std::string_view s_;
    std::size_t n_;
    int depth_limit_;
    std::size_t i_ = 0;
    Failure failure_{nullptr, 0};
    Scratch own_;
    Scratch* scratch_ = nullptr;

    // The pieces of a stack from `base` on, moved into a vector of their own; the stack is cut
    // back to `base`.
    template <class T>
    static std::vector<T> take_from(std::vector<T>& stack, std::size_t base) {
        std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                           std::make_move_iterator(stack.end()));
        stack.resize(base);
        return out;
    }

    ParseError make_error() const {
        ParseError e;
        e.message = failure_.message;
        e.offset = failure_.offset;
        e.position = position_at(s_, failure_.offset);
        return e;
    }

    // The error is reported at the character at `at` (or the end of input): the one the reader is
    // looking at, for fail_peek.
    bool fail_peek_at(const char* msg, std::size_t at) {
        failure_ = {msg, at < n_ ? at + 1 : n_};
        return false;
    }
    bool fail_peek(const char* msg) { return fail_peek_at(msg, i_); }
    // The error is reported at the last character consumed before `at`: the reader's last, for
    // fail_here.
    bool fail_here_at(const char* msg, std::size_t at) {
        failure_ = {msg, at};
        return false;
    }
    bool fail_here(const char* msg) { return fail_here_at(msg, i_); }

    void skip_ws() {
        while (i_ < n_) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
            else break;
        }
    }

    bool parse_value(Value& out, int depth) {
        skip_ws();
        if (i_ >= n_) return fail_peek("EOF while parsing a value");
        auto begin = static_cast<std::uint32_t>(i_);
        char c = s_[i_];
        bool ok = false;
        switch (c) {
            case 'n': ok = parse_ident("null"); if (ok) out = Value(nullptr); break;
            case 't': ok = parse_ident("true"); if (ok) out = Value(true); break;
            case 'f': ok = parse_ident("false"); if (ok) out = Value(false); break;
            case '"': {
                ++i_;
                std::string_view text;
                std::string long_text;
                ok = parse_string(text, long_text);
                if (ok) {
                    if (long_text.empty()) out.emplace_string(text);
                    else out.emplace_string(std::move(long_text));
                }
                break;
            }
            case '[': ok = parse_array(out, depth + 1); break;
            case '{': ok = parse_object(out, depth + 1); break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    ok = parse_number(out);
                } else {
                    return fail_peek("expected value");
                }
        }
        if (ok) out.set_source(begin, static_cast<std::uint32_t>(i_));
        return ok;
    }

    bool parse_ident(std::string_view word) {
        // The first letter is known to match.
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (i_ >= n_) return fail_peek("EOF while parsing a value");
            if (s_[i_] != word[k]) return fail_peek("expected ident");
            ++i_;
        }
        return true;
    }

    bool parse_number(Value& out) {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
            if (i_ >= n_) return fail_peek("EOF while parsing a value");
        }
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek("invalid number");
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return fail_peek("invalid number");
        }
        bool is_float = false;
        if (i_ < n_ && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= n_) return fail_peek("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= n_) return fail_peek("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        std::string_view text = s_.substr(start, i_ - start);
        Number num;
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                if (ec == std::errc() && p == text.data() + text.size()) {
                    num = Number::from_i64(v);
                } else {
                    is_float = true;  // too large for i64: kept as a double
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                if (ec == std::errc() && p == text.data() + text.size()) {
                    num = Number::from_u64(v);
                } else {
                    is_float = true;
                }
            }
        }
        if (is_float) {
            auto d = number_as_double(text);
            if (!d) return fail_here(d.error());
            num = Number::from_f64(*d);
        }
        num.text.assign(text);
        out = Value(std::move(num));
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits at `i`, which moves past them.
    bool read_hex4(std::size_t& i, std::uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (i >= n_) return fail_peek_at("EOF while parsing a string", i);
            const int d = hex_digit(s_[i]);
            if (d < 0) return fail_peek_at("invalid escape", i);
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            ++i;
        }
        return true;
    }

    // Length of a valid UTF-8 sequence starting at i, or 0.
    std::size_t utf8_length(std::size_t i) const {
        auto b = static_cast<unsigned char>(s_[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
        else return 0;
        if (i + len > n_) return 0;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s_[i + k]);
            if ((c & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return len;
    }

    // Where the string whose reading stands at i_ (not inside an escape) ends: its first quote
    // not escaped by a backslash, else the end of the text.
    std::size_t closing_quote() const {
        const char* text = s_.data();
        std::size_t at = i_;
        for (;;) {
            const auto* q = static_cast<const char*>(std::memchr(text + at, '"', n_ - at));
            if (!q) return n_;
            std::size_t p = static_cast<std::size_t>(q - text);
            std::size_t slashes = 0;
            while (p - slashes > i_ && text[p - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return p;
            at = p + 1;
        }
    }

    // A string is decoded into this thread's room first and then copied out at its exact size,
    // so that no pass is spent finding its end beforehand; one longer than the room goes on in
    // room of its own, sized by where it ends.
    static constexpr std::size_t string_room = 64 * 1024;
    // What the decoder may write beyond the source it has consumed: a block stored whole, and
    // the overshoot of the last escape or character begun before its limit.
    static constexpr std::size_t spare = 32;

    // Called after the opening quote. The decoded text is given in `text`: in this thread's room
    // (good until the next string is read), or, for a text longer than the room, in `long_text`
    // (which is left empty otherwise).
    bool parse_string(std::string_view& text, std::string& long_text) {
        thread_local std::unique_ptr<char[]> room;
        if (!room) room = std::make_unique_for_overwrite<char[]>(string_room);
        char* const buf = room.get();
        char* w = buf;
        const std::size_t limit = i_ + std::min(n_ - i_, string_room - spare);
        const Decoded first = decode(w, limit);
        if (first == Decoded::done) {
            text = std::string_view(buf, static_cast<std::size_t>(w - buf));
            return true;
        }
        if (first == Decoded::failed) return false;
        const auto have = static_cast<std::size_t>(w - buf);
        const std::size_t size = have + (closing_quote() - i_) + spare;
        bool ok = false;
        std::string& out = long_text;
        out.resize_and_overwrite(size, [&](char* d, std::size_t) {
            std::memcpy(d, buf, have);
            char* to = d + have;
            ok = decode(to, n_) == Decoded::done;
            return ok ? static_cast<std::size_t>(to - d) : 0;
        });
        text = out;
        return ok;
    }

    // Whether the value at i_ (after white space) is a scalar: one read without anything put on
    // the stacks, so that it can be read in place at the top of one.
    bool scalar_ahead() const { return i_ < n_ && s_[i_] != '[' && s_[i_] != '{'; }

    static void put_utf8(char*& w, std::uint32_t cp) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            *w++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *w++ = static_cast<char>(0xC0 | (cp >> 6));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *w++ = static_cast<char>(0xE0 | (cp >> 12));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *w++ = static_cast<char>(0xF0 | (cp >> 18));
            *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The byte each one-letter escape stands for; 0 for the letters that are none ('u' included).
    static constexpr std::array<char, 256> unescaped = [] {
        std::array<char, 256> t{};
        t['"'] = '"';
        t['\\'] = '\\';
        t['/'] = '/';
        t['b'] = '\b';
        t['f'] = '\f';
        t['n'] = '\n';
        t['r'] = '\r';
        t['t'] = '\t';
        return t;
    }();

    // The escape whose backslash is at `i`, decoded at `to`; both move past it.
    bool escape(std::size_t& i, char*& to) {
        const char* const text = s_.data();
        ++i;
        if (i >= n_) return fail_peek_at("EOF while parsing a string", i);
        const char e = text[i++];
        if (const char d = unescaped[static_cast<unsigned char>(e)]) {
            *to++ = d;
            return true;
        }
        if (e != 'u') return fail_peek_at("invalid escape", i - 1);
        std::uint32_t cp = 0;
        if (!read_hex4(i, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here_at("lone leading surrogate in hex escape", i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= n_ || text[i] != '\\' || text[i + 1] != 'u') {
                if (i >= n_ || (i + 1 >= n_ && text[i] == '\\')) return fail_peek_at("EOF while parsing a string", i);
                return fail_here_at("unexpected end of hex escape", i);
            }
            i += 2;
            std::uint32_t low = 0;
            if (!read_hex4(i, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here_at("lone leading surrogate in hex escape", i);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(to, cp);
        return true;
    }

    enum class Decoded { done, failed, more };

    // The special byte at `i` (a quote, backslash, control byte or byte from 0x80 on), read at
    // `to`, both moving past it: `done` past the closing quote, `failed` with the error set,
    // else `more`. Escapes that follow in a row are read with it while they start before `limit`.
    Decoded special(std::size_t& i, char*& to, const std::size_t limit) {
        const char* const text = s_.data();
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return Decoded::done;
        }
        if (c == '\\') {
            do {
                if (!escape(i, to)) return Decoded::failed;
            } while (i < limit && text[i] == '\\');
            return Decoded::more;
        }
        if (c >= 0x80) {
            // Two-byte characters (accented Latin letters, most often) checked in place.
            if (c >= 0xC2 && c <= 0xDF && i + 1 < n_ && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
                to[0] = static_cast<char>(c);
                to[1] = text[i + 1];
                to += 2;
                i += 2;
                return Decoded::more;
            }
            const std::size_t len = utf8_length(i);
            if (len != 0) {
                std::memcpy(to, text + i, len);
                to += len;
                i += len;
                return Decoded::more;
            }
            // A byte from 0x80 on that does not start a well-formed sequence.
            fail_peek_at("invalid unicode code point", i);
            return Decoded::failed;
        }
        fail_peek_at("control character (\\u0000-\\u001F) found while parsing a string", i);
        return Decoded::failed;
    }

    // Decodes from i_ on at `w`, both moving on: `done` past the closing quote; `failed` with the
    // error set; `more` when the reading reached `limit` (before the end of the text) between
    // two characters. Nothing is written beyond `spare` bytes past the source consumed from
    // where the call began up to `limit`.
    Decoded decode(char*& w, const std::size_t limit) {
        // Locals, not the members: the stores through `to` could alias them.
        const char* const text = s_.data();
        std::size_t i = i_;
        char* to = w;
        const auto stop = [&](Decoded d) {
            i_ = i;
            w = to;
            return d;
        };
        for (;;) {
#if VORN_SSE2
            // Away from the limit, a block's special bytes are walked by its mask, the plain
            // stretch before each stored as a whole block (the source holds sixteen more bytes).
            if (i + 32 <= limit) {
                const std::size_t base = i;
                unsigned mask = detail::special_mask<true>(text + base);
                std::size_t from = 0;
                while (mask != 0) {
                    const auto k = static_cast<std::size_t>(std::countr_zero(mask));
                    std::memcpy(to, text + base + from, 16);
                    to += k - from;
                    i = base + k;
                    // The one-letter escapes and two-byte characters in place (the byte after
                    // this one is in the text), the rest by `special`.
                    const auto c = static_cast<unsigned char>(text[i]);
                    const auto next = static_cast<unsigned char>(text[i + 1]);
                    if (c == '\\' && unescaped[next] != 0) {
                        *to++ = unescaped[next];
                        i += 2;
                    } else if (c >= 0xC2 && c <= 0xDF && (next & 0xC0) == 0x80) {
                        to[0] = static_cast<char>(c);
                        to[1] = static_cast<char>(next);
                        to += 2;
                        i += 2;
                    } else if (const Decoded d = special(i, to, limit); d != Decoded::more) {
                        return stop(d);
                    }
                    from = i - base;
                    if (from >= 16) break;
                    mask &= ~0u << from;
                }
                if (from < 16) {
                    std::memcpy(to, text + base + from, 16);
                    to += 16 - from;
                    i = base + 16;
                }
                continue;
            }
#endif
            // A run of plain ASCII, a block at a time: the block is stored whole and only the
            // bytes before its first special byte count.
            if (i + detail::block_size <= limit) {
                std::memcpy(to, text + i, detail::block_size);
                const std::size_t k = detail::first_special<true>(text + i);
                i += k;
                to += k;
                if (k == detail::block_size) continue;
            } else {
                while (i < limit) {
                    const auto c = static_cast<unsigned char>(text[i]);
                    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                    *to++ = static_cast<char>(c);
                    ++i;
                }
                if (i >= limit) {
                    if (limit < n_) return stop(Decoded::more);
                    fail_peek_at("EOF while parsing a string", i);
                    return stop(Decoded::failed);
                }
            }
            if (const Decoded d = special(i, to, limit); d != Decoded::more) return stop(d);
        }
    }

    bool parse_array(Value& out, int depth) {
        if (depth > depth_limit_) return fail_peek("recursion limit exceeded");
        ++i_;  // '['
        skip_ws();
        if (i_ < n_ && s_[i_] == ']') {
            ++i_;
            out = Value(Array{});
            return true;
        }
        auto& stack = scratch_->elements;
        const std::size_t base = stack.size();
        while (true) {
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing a list");
            if (scalar_ahead()) {
                if (!parse_value(stack.emplace_back(), depth)) return false;
            } else {
                Value elem;
                if (!parse_value(elem, depth)) return false;
                stack.push_back(std::move(elem));
            }
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing a list");
            char c = s_[i_];
            if (c == ',') {
                ++i_;
                skip_ws();
                if (i_ < n_ && s_[i_] == ']') return fail_peek("trailing comma");
                continue;
            }
            if (c == ']') {
                ++i_;
                out = Value(take_from(stack, base));
                return true;
            }
            return fail_peek("expected `,` or `]`");
        }
    }

    bool parse_object(Value& out, int depth) {
        if (depth > depth_limit_) return fail_peek("recursion limit exceeded");
        ++i_;  // '{'
        skip_ws();
        if (i_ < n_ && s_[i_] == '}') {
            ++i_;
            out = Value(Object{});
            return true;
        }
        auto& stack = scratch_->members;
        const std::size_t base = stack.size();
        while (true) {
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing an object");
            if (s_[i_] != '"') return fail_peek("key must be a string");
            ++i_;
            std::string_view key;
            std::string long_key;
            if (!parse_string(key, long_key)) return false;
            // The member is put on the stack with its key at once (the key's text is good only
            // until the next string is read); a scalar value is read into it there.
            const std::size_t at = stack.size();
            Member& m = stack.emplace_back();
            if (long_key.empty()) m.key.assign(key);
            else m.key = std::move(long_key);
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing an object");
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
            skip_ws();
            if (scalar_ahead()) {
                if (!parse_value(m.value, depth)) return false;
            } else {
                Value v;
                if (!parse_value(v, depth)) return false;
                stack[at].value = std::move(v);
            }
            skip_ws();
            if (i_ >= n_) return fail_peek("EOF while parsing an object");
            char c = s_[i_];
            if (c == ',') {
                ++i_;
                skip_ws();
                if (i_ < n_ && s_[i_] == '}') return fail_peek("trailing comma");
                continue;
            }
            if (c == '}') {
                ++i_;
                out = Value(take_from(stack, base));
                return true;
            }
            return fail_peek("expected `,` or `}`");
        }
    }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return parse(text, max_depth); }

std::expected<Value, ParseError> parse(std::string_view text, int depth_limit) {
    Parser p(text, depth_limit);
    return p.run();
}

Result<Value> parse_value(std::string_view text) {
    auto r = parse(text);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace vorn::core::json
