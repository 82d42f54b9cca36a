#pragma once
// The JSON literal of a log line's text (its message, target, field names and text values).
// Most of them hold no byte to escape and are short: such a text is looked at and copied a word or
// a block at a time; a text with a byte to escape is written by json::write_quoted, so the bytes
// are always the ones it writes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Bit k set when byte k of the block is '"', '\\' or below 0x20.
inline unsigned special_block(__m128i v) {
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                     _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Writes the literal of `s` at `out`, which has room for json::quoted_size_bound(s.size())
// bytes; gives the end of what was written. The bytes of json::write_quoted. A text is looked at
// and copied in the same pass (each word or block is stored as soon as it is found plain); on
// the first byte to escape the literal is written anew by json::write_quoted.
[[gnu::always_inline]] inline char* write_quoted_text(char* out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    char* to = out + 1;
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return json::write_quoted(out, s);
            to[i] = c;
        }
    } else if (n < 8) {
        const Ends<std::uint32_t> w(p, n);
        if (json::detail::special_bytes<false>(w.head | (std::uint64_t{w.tail} << 32)) != 0)
            return json::write_quoted(out, s);
        w.put(to, n);
    } else if (n <= 16) {
        const Ends<std::uint64_t> w(p, n);
#if defined(__SSE2__)
        const __m128i both = _mm_set_epi64x(static_cast<long long>(w.tail), static_cast<long long>(w.head));
        if (special_block(both) != 0) return json::write_quoted(out, s);
#else
        if ((json::detail::special_bytes<false>(w.head) | json::detail::special_bytes<false>(w.tail)) != 0)
            return json::write_quoted(out, s);
#endif
        w.put(to, n);
    } else {
#if defined(__SSE2__)
        std::size_t at = 0;
        for (; at + 16 <= n; at += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            if (special_block(v) != 0) return json::write_quoted(out, s);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
        }
        if (at != n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
            if (special_block(v) != 0) return json::write_quoted(out, s);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), v);
        }
#else
        if (json::detail::plain_run<false>(p, p + n) != n) return json::write_quoted(out, s);
        std::memcpy(to, p, n);
#endif
    }
    *out = '"';
    to[n] = '"';
    return to + n + 1;
}

}  // namespace vorn::core::log::detail
