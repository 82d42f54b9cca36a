#pragma once
// Byte runs the JSON reader and writers copy in one go, found eight bytes at a time (or sixteen,
// with SSE2: see core/text/words.hpp, which these tests are built from).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/text/words.hpp"

namespace vorn::core::json::detail {
inline namespace VORN_BYTES_ABI {

// The bytes of an eight-byte word that end a plain run: '"', '\\', below 0x20 (and, with
// `ascii_only`, from 0x80 on). On a little-endian machine the lowest flagged byte is always a
// real hit (a borrow only flags bytes above it).
template <bool ascii_only>
inline std::uint64_t special_bytes(std::uint64_t w) {
    namespace words = text::words;
    std::uint64_t hit = words::bytes_equal(w, '"') | words::bytes_equal(w, '\\') | words::bytes_below(w, 0x20);
    if constexpr (ascii_only) hit |= words::high_bytes(w);
    return hit;
}

// The length of the run at the start of [p, end) that holds no '"', no '\\' and no byte below
// 0x20 (and, with `ascii_only`, no byte from 0x80 on).
template <bool ascii_only>
inline std::size_t plain_run(const char* p, const char* end) {
    const char* q = p;
    while (end - q >= 8) {
        if (const std::uint64_t hit = special_bytes<ascii_only>(text::words::load(q))) {
            if constexpr (std::endian::native == std::endian::little)
                return static_cast<std::size_t>(q - p) + text::words::first_flagged(hit);
            break;
        }
        q += 8;
    }
    for (; q < end; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x80)) break;
    }
    return static_cast<std::size_t>(q - p);
}

// The bytes the string reader and writer look at in one go: sixteen with SSE2, else a word.
inline constexpr std::size_t block_size = text::words::block_size;

#if VORN_SSE2
// Bit k set when byte k of the block ends a plain run (as for plain_run): exact, so that the
// bytes of a block can be walked from one special byte to the next.
template <bool ascii_only>
inline unsigned special_mask(text::words::Block v) {
    namespace words = text::words;
    const words::Block quote_or_slash = words::block_or(words::block_equal(v, '"'), words::block_equal(v, '\\'));
    if constexpr (ascii_only) return words::mask_of(words::block_or(quote_or_slash, words::block_controls_or_high(v)));
    else return words::mask_of(words::block_or(quote_or_slash, words::block_controls(v)));
}
template <bool ascii_only>
inline unsigned special_mask(const char* p) {
    return special_mask<ascii_only>(text::words::load_block(p));
}
#endif

// The offset of the first byte among the block_size bytes at `p` that ends a plain run, or
// block_size when there is none.
template <bool ascii_only>
inline std::size_t first_special(const char* p) {
#if VORN_SSE2
    const unsigned mask = special_mask<ascii_only>(p);
    return mask == 0 ? block_size : static_cast<std::size_t>(std::countr_zero(mask));
#else
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t hit = special_bytes<ascii_only>(text::words::load(p));
        return hit == 0 ? block_size : text::words::first_flagged(hit);
    } else {
        return plain_run<ascii_only>(p, p + block_size);
    }
#endif
}

}  // namespace VORN_BYTES_ABI
}  // namespace vorn::core::json::detail
