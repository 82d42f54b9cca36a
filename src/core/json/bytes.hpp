#pragma once
// Byte runs the JSON reader and writers copy in one go, found eight bytes at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace vorn::core::json::detail
