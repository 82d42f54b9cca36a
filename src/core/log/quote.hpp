#pragma once
// The JSON literal of a log line's text (its message, target, field names and text values).
// Most of them hold no byte to escape and are short: such a text is looked at and copied a word or
// a block at a time; a text with a byte to escape is written by json::write_quoted, so the bytes
// are always the ones it writes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json/bytes.hpp"
#include "core/json/write.hpp"

namespace vorn::core::log::detail {
inline namespace VORN_BYTES_ABI {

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
#if VORN_SSE2
        if (json::detail::special_mask<false>(text::words::block_of(w.head, w.tail)) != 0)
            return json::write_quoted(out, s);
#else
        if ((json::detail::special_bytes<false>(w.head) | json::detail::special_bytes<false>(w.tail)) != 0)
            return json::write_quoted(out, s);
#endif
        w.put(to, n);
    } else {
#if VORN_SSE2
        namespace words = text::words;
        std::size_t at = 0;
        for (; at + 16 <= n; at += 16) {
            const words::Block v = words::load_block(p + at);
            if (json::detail::special_mask<false>(v) != 0) return json::write_quoted(out, s);
            words::store_block(to + at, v);
        }
        if (at != n) {
            const words::Block v = words::load_block(p + n - 16);
            if (json::detail::special_mask<false>(v) != 0) return json::write_quoted(out, s);
            words::store_block(to + n - 16, v);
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

}  // namespace VORN_BYTES_ABI
}  // namespace vorn::core::log::detail
