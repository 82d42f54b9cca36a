/*
 * Checks, decodes, encodes and cuts UTF-8 text. Validation and both decoders rest on sequence_at,
 * whose sign tells a good sequence from a bad one and whose size tells how far to move on, so they
 * agree on where each ill-formed part ends. Counting and cutting look only at which bytes are
 * continuation bytes and do no validation.
 */
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

#include <cstdint>
#include <cstring>

namespace vorn::core::text {

namespace {

constexpr bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `i`, or the length of the maximal
// ill-formed subpart (at least 1) negated.
long sequence_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    // Bounds of the second byte only: E0 and F0 raise the lower one to shut out overlong forms, ED
    // lowers the upper one to shut out surrogates, and F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return -1;
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // k bytes have fitted so far and form the ill-formed part; the byte that does not fit is
        // left for the next call. E2 82 followed by "A" gives -2, and "A" is then read on its own.
        if (i + k >= s.size()) return -static_cast<long>(k);
        unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : !is_cont(x)) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII eight bytes at a time: most of a request or an answer is ASCII.
        i += words::clear_words(s.data() + i, s.data() + s.size(), words::high_bytes);
        if (i >= s.size()) break;
        // Here fewer than eight bytes are left, or the next word holds a byte from 0x80 on; ASCII
        // before it is stepped over singly.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        long n = sequence_at(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, is split into 2, 0x02 and 0x2C and written as E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        long n = sequence_at(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // U+FFFD takes three bytes, so a lone bad byte makes the result longer than the input
            // and the reserved size may be exceeded.
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::u32string decode_scalars(std::string_view s) {
    std::u32string out;
    // Enough for any input, as each scalar uses up at least one byte.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        long n = sequence_at(s, i);
        if (n <= 0) {
            out += U'\uFFFD';
            i += static_cast<std::size_t>(-n);
            continue;
        }
        auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
        char32_t cp;
        if (n == 1) cp = b(0);
        else if (n == 2) cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        else if (n == 3) cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        else cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        out += cp;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !is_cont(static_cast<unsigned char>(c));
    // A leading stray continuation byte still counts as something shown.
    if (!s.empty() && is_cont(static_cast<unsigned char>(s[0]))) ++n;
    return n;
}

std::size_t scalar_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // With "a€b" and n = 2, the first step ends at 1 and the second passes the three bytes of the
    // euro sign, giving 4.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && is_cont(static_cast<unsigned char>(s[i]))) ++i;
    }
    return i;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
    return s.substr(0, scalar_offset(s, n));
}

std::string_view last_scalars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    // Steps back over continuation bytes to each lead byte: the last two scalars of "a€b" start at
    // offset 1. When n exceeds the count, the whole text is returned.
    for (std::size_t k = 0; k < n && i > 0; ++k) {
        --i;
        while (i > 0 && is_cont(static_cast<unsigned char>(s[i]))) --i;
    }
    return s.substr(i);
}

}  // namespace vorn::core::text
