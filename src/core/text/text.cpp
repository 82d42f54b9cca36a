/*
 * Trims, changes case, compares and masks text, and reduces it to identifier characters. Where
 * whole scalars matter the code goes through decode_at, which yields U+FFFD with length 1 on a bad
 * byte, so the scans move forward on any input. The trimming functions return views into their
 * argument, which must outlive them. For masking, keys are gathered with add_key and put in order
 * by longest_first before mask_keys_in, which does not sort them itself.
 */
#include "core/text/text.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "core/text/utf8.hpp"

namespace vorn::core::text {

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The eleven spaces U+2000 to U+200A; the zero width space U+200B falls just outside.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Decodes the scalar starting at `i` of well-formed text; returns its length through `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
        len = 1;
        return 0xFFFD;
    }
    len = static_cast<std::size_t>(n);
    return static_cast<char32_t>(cp);
}

// Start of the scalar that ends right before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
    // `end` must be above zero, or this wraps round. The walk back covers at most four bytes, the
    // longest UTF-8 sequence.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An ASCII byte is a scalar of its own: white space or not without decoding.
bool ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
            if (!ascii_white_space(b)) break;
            ++i;
            continue;
        }
        std::size_t len;
        if (!is_white_space(decode_at(s, i, len))) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        if (const auto b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
            if (!ascii_white_space(b)) break;
            --end;
            continue;
        }
        std::size_t start = prev_start(s, end);
        std::size_t len;
        char32_t cp = decode_at(s, start, len);
        // The scalar found must end exactly at `end`: for U+3000 followed by a stray 0x80,
        // decoding gives length 3 of 4 bytes, so trimming stops instead of cutting the stray byte
        // off with the space.
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view input) {
    std::string valid;
    std::string_view s = input;
    // Repaired as a whole first, so that a truncated sequence such as E2 82 gives one U+FFFD;
    // decode_at alone would give one for each byte. `valid` owns the bytes `s` then views.
    if (!is_valid_utf8(s)) {
        valid = decode_lossy(s);
        s = valid;
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        char32_t cp = decode_at(s, i, len);
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        i += len;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

int ascii_icompare(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 on sort after ASCII whether or not char is
        // signed.
        auto x = static_cast<unsigned char>(ascii_lower_char(a[i]));
        auto y = static_cast<unsigned char>(ascii_lower_char(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_icompare(a, b) == 0;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string mask_api_key(std::string_view key) {
    // Whether the key has more than eight scalars, counted as scalar_count counts them (a
    // leading stray continuation byte counts too), without reading past the ninth.
    std::size_t scalars = !key.empty() && (static_cast<unsigned char>(key[0]) & 0xC0) == 0x80 ? 1 : 0;
    for (std::size_t i = 0; i < key.size() && scalars <= 8; ++i)
        scalars += (static_cast<unsigned char>(key[i]) & 0xC0) != 0x80;
    // Eight scalars or fewer are hidden whole, since the first and last four would show all of
    // them.
    if (scalars <= 8) return "********";
    const std::string_view head = first_scalars(key, 4);
    const std::string_view tail = last_scalars(key, 4);
    // Filled with stars first, so the four between head and tail stay as the mask: "sk-abcdefgh"
    // gives "sk-a****efgh".
    std::string out(head.size() + 4 + tail.size(), '*');
    std::char_traits<char>::copy(out.data(), head.data(), head.size());
    std::char_traits<char>::copy(out.data() + head.size() + 4, tail.data(), tail.size());
    return out;
}

std::string mask_key_in(std::string text, std::string_view key) {
    key = trim(key);
    // An empty key would be found at every position.
    if (key.empty()) return text;
    const std::string masked = mask_api_key(key);
    // The search goes on after the mask just written, because a mask can contain the key: "***"
    // becomes eight stars, and searching those again would never end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size()))
        text.replace(at, key.size(), masked);
    return text;
}

void add_key(std::vector<std::string>& keys, std::string_view key) {
    key = trim(key);
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

void longest_first(std::vector<std::string>& keys) {
    // Length is counted in bytes, and equal lengths keep their order. Were "abc" masked before
    // "abcdef123", the longer key would become "********def123" and no longer be found.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string mask_keys_in(std::string text, const std::vector<std::string>& keys) {
    for (const auto& key : keys) text = mask_key_in(std::move(text), key);
    return text;
}

void sanitize_identifier(std::string_view s, std::string& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            out += c;
            ++i;
            continue;
        }
        std::size_t len = 1;
        decode_at(s, i, len);
        // Different inputs can give the same name: "a b", "a/b" and "a-b" all give "a-b".
        out += '-';
        i += len;
    }
}

std::string sanitize_identifier(std::string_view s) {
    std::string out;
    sanitize_identifier(s, out);
    return out;
}

}  // namespace vorn::core::text
