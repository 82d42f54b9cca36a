#pragma once
// Byte runs the JSON reader and writers copy in one go, found eight bytes at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::core::json::detail {

// The bytes of an eight-byte word that end a plain run: '"', '\\', below 0x20 (and, with
// `ascii_only`, from 0x80 on). On a little-endian machine the lowest flagged byte is always a
// real hit (a borrow only flags bytes above it).
template <bool ascii_only>
inline std::uint64_t special_bytes(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t hit = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
    if constexpr (ascii_only) hit |= w & highs;
    return hit;
}

// The length of the run at the start of [p, end) that holds no '"', no '\\' and no byte below
// 0x20 (and, with `ascii_only`, no byte from 0x80 on).
template <bool ascii_only>
inline std::size_t plain_run(const char* p, const char* end) {
    const char* q = p;
    while (end - q >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, q, 8);
        if (const std::uint64_t hit = special_bytes<ascii_only>(w)) {
            if constexpr (std::endian::native == std::endian::little)
                return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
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
#if defined(__SSE2__)
inline constexpr std::size_t block_size = 16;
#else
inline constexpr std::size_t block_size = 8;
#endif

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at `p` ends a plain run (as for plain_run): exact, so
// that the bytes of a block can be walked from one special byte to the next.
template <bool ascii_only>
inline unsigned special_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (ascii_only) {
        // A signed compare: below 0x20, and from 0x80 on (negative) as well.
        hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else {
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The offset of the first byte among the block_size bytes at `p` that ends a plain run, or
// block_size when there is none.
template <bool ascii_only>
inline std::size_t first_special(const char* p) {
#if defined(__SSE2__)
    const unsigned mask = special_mask<ascii_only>(p);
    return mask == 0 ? block_size : static_cast<std::size_t>(std::countr_zero(mask));
#else
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        const std::uint64_t hit = special_bytes<ascii_only>(w);
        return hit == 0 ? block_size : static_cast<std::size_t>(std::countr_zero(hit) >> 3);
    } else {
        return plain_run<ascii_only>(p, p + block_size);
    }
#endif
}

}  // namespace vorn::core::json::detail
