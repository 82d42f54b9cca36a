#pragma once
// Bytes looked at eight at a time (a 64-bit word) or sixteen at a time (an SSE2 block): the tests
// every fast scan of texts is built from. A word test flags a byte by setting its high bit; the
// lowest flagged byte is always a real hit, and a borrow may flag bytes above it too, so a
// caller either takes only the lowest one or looks at a flagged word again byte by byte.
//
// VORN_SSE2 is 1 where the blocks are built (the machine has SSE2 and the build did not define
// VORN_NO_SSE2, as the tests of the word-only branches do), else 0. The code built on the blocks
// sits in an inline namespace named after the choice, so that objects built each way never
// share a definition.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) && !defined(VORN_NO_SSE2)
#define VORN_SSE2 1
#include <emmintrin.h>
#else
#define VORN_SSE2 0
#endif

#if VORN_SSE2
#define VORN_BYTES_ABI sse2
#else
#define VORN_BYTES_ABI words
#endif

namespace vorn::core::text::words {
inline namespace VORN_BYTES_ABI {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

// The eight bytes at `p` as a word (in memory order).
inline std::uint64_t load(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The bytes of `w` that are zero.
constexpr std::uint64_t zero_bytes(std::uint64_t w) noexcept { return (w - ones) & ~w & highs; }
// The bytes of `w` equal to `c`.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept { return zero_bytes(w ^ (ones * c)); }
// The bytes of `w` below `n` (n at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t w, unsigned char n) noexcept { return (w - ones * n) & ~w & highs; }
// The bytes of `w` from 0x80 on.
constexpr std::uint64_t high_bytes(std::uint64_t w) noexcept { return w & highs; }
// The control bytes of `w` (below 0x20, and DEL).
constexpr std::uint64_t control_bytes(std::uint64_t w) noexcept { return bytes_below(w, 0x20) | bytes_equal(w, 0x7F); }
// The bytes of `w` that are not printable ASCII (controls, DEL and from 0x80 on).
constexpr std::uint64_t unprintable_bytes(std::uint64_t w) noexcept { return control_bytes(w) | high_bytes(w); }

// The offset of the lowest flagged byte of a word with a flag (on a little-endian machine).
constexpr std::size_t first_flagged(std::uint64_t flags) noexcept {
    return static_cast<std::size_t>(std::countr_zero(flags) >> 3);
}

// Whether every byte of [p, p + n) passes ok(char): a word in which flags(word) finds nothing
// passes whole (flags must flag every byte ok refuses), a word with a flag is looked at byte by
// byte, and so are the last bytes short of a word.
template <class Flags, class Ok>
bool all_bytes(const char* p, std::size_t n, Flags flags, Ok ok) {
    for (; n >= 8; p += 8, n -= 8) {
        if (flags(load(p)) == 0) continue;
        for (int i = 0; i < 8; ++i)
            if (!ok(p[i])) return false;
    }
    for (; n != 0; ++p, --n)
        if (!ok(*p)) return false;
    return true;
}

// The length of the leading run of [p, end) whose words flags(word) finds nothing in, counted
// a word at a time: the caller goes on byte by byte from there.
template <class Flags>
std::size_t clear_words(const char* p, const char* end, Flags flags) {
    const char* q = p;
    while (end - q >= 8 && flags(load(q)) == 0) q += 8;
    return static_cast<std::size_t>(q - p);
}

// Whether the n bytes at `a` and at `b` are the same, compared a word at a time (the last word
// overlapping the one before it).
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    for (std::size_t at = 0; at + 8 < n; at += 8)
        if (load(a + at) != load(b + at)) return false;
    return load(a + n - 8) == load(b + n - 8);
}

#if VORN_SSE2
// Sixteen bytes looked at together.
using Block = __m128i;
inline constexpr std::size_t block_size = 16;

inline Block load_block(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_block(char* to, Block v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }
// The block of two words, `low` in its first eight bytes.
inline Block block_of(std::uint64_t low, std::uint64_t high) noexcept {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
// Bit k set where byte k of the block is flagged (0xFF) in `hits`.
inline unsigned mask_of(Block hits) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(hits)); }
inline Block block_or(Block a, Block b) noexcept { return _mm_or_si128(a, b); }
// The bytes of `v` equal to `c`.
inline Block block_equal(Block v, char c) noexcept { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// The bytes of `v` below 0x20.
inline Block block_controls(Block v) noexcept {
    return _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
}
// The bytes of `v` below 0x20 or from 0x80 on (a signed compare: those are negative).
inline Block block_controls_or_high(Block v) noexcept { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
#else
inline constexpr std::size_t block_size = 8;
#endif

}  // namespace VORN_BYTES_ABI
}  // namespace vorn::core::text::words
