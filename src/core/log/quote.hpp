#pragma once
// The JSON literal of a log line's text (its message, target, field names and text values).
// Most of them hold no byte to escape and are short: such a text is looked at a word or a block at
// a time and copied in one go; a text with a byte to escape is written by json::write_quoted, so
// the bytes are always the ones it writes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json/bytes.hpp"
#include "core/json/write.hpp"

namespace vorn::core::log::detail {

// The first and the last word of type W of the n bytes at `p` (n at least sizeof(W)), which
// overlap when n is shorter than two words.
template <class W>
struct Ends {
    W head;
    W tail;
    Ends(const char* p, std::size_t n) {
        std::memcpy(&head, p, sizeof(W));
        std::memcpy(&tail, p + n - sizeof(W), sizeof(W));
    }
    void put(char* to, std::size_t n) const {
        std::memcpy(to, &head, sizeof(W));
        std::memcpy(to + n - sizeof(W), &tail, sizeof(W));
    }
};

// Whether `s` holds no '"', no '\\' and no byte below 0x20. A text shorter than a block is looked
// at as two words that overlap (nothing is read outside it); a longer one a block at a time, the
// last block ending at the text's end.
inline bool plain_text(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n < 4) {
        for (char c : s)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
        return true;
    }
    if (n < 8) {
        const Ends<std::uint32_t> w(p, n);
        return json::detail::special_bytes<false>(w.head | (std::uint64_t{w.tail} << 32)) == 0;
    }
    const Ends<std::uint64_t> w(p, n);
#if defined(__SSE2__)
    if (n <= 16) {
        // The two words in one block.
        alignas(16) std::uint64_t both[2] = {w.head, w.tail};
        return json::detail::special_mask<false>(reinterpret_cast<const char*>(both)) == 0;
    }
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16)
        if (json::detail::special_mask<false>(p + at) != 0) return false;
    return at == n || json::detail::special_mask<false>(p + n - 16) == 0;
#else
    if (n <= 16) return (json::detail::special_bytes<false>(w.head) | json::detail::special_bytes<false>(w.tail)) == 0;
    return json::detail::plain_run<false>(p, p + n) == n;
#endif
}

// Copies the n bytes at `from` to `to` as overlapping words (no call for a short text).
inline void copy_text(char* to, const char* from, std::size_t n) {
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else if (n < 8) {
        Ends<std::uint32_t>(from, n).put(to, n);
    } else if (n <= 16) {
        Ends<std::uint64_t>(from, n).put(to, n);
    } else {
        std::memcpy(to, from, n);
    }
}

// Writes the literal of `s` at `out`, which has room for json::quoted_size_bound(s.size())
// bytes; gives the end of what was written. The bytes of json::write_quoted.
[[gnu::always_inline]] inline char* write_quoted_text(char* out, std::string_view s) {
    if (!plain_text(s)) return json::write_quoted(out, s);
    *out = '"';
    copy_text(out + 1, s.data(), s.size());
    out[s.size() + 1] = '"';
    return out + s.size() + 2;
}

}  // namespace vorn::core::log::detail
