#pragma once
// Generated JSON values from a fixed seed, for the tests that hold the walks to the full parse.

#include <cstdint>
#include <span>
#include <string>

#include "core/json/write.hpp"

namespace vorn::test_json {

// next(n) is in [0, n).
struct Xorshift {
    std::uint64_t seed;
    std::uint64_t operator()(std::uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % n;
    }
};

// What generated values are made of: string and number texts as written, keys (quoted as the
// writer quotes them) and the white space put around them.
struct Vocabulary {
    std::span<const char* const> keys;
    std::span<const char* const> strings;
    std::span<const char* const> numbers;
    std::span<const char* const> spaces;
};

// Appends a value: a string, a number, a literal, and above depth 4 arrays and objects of a few
// members (keys repeated and in any order).
inline void append_value(std::string& out, Xorshift& next, const Vocabulary& v, int depth) {
    const auto pick = [&](std::span<const char* const> from) { return from[next(from.size())]; };
    switch (depth > 3 ? next(4) : next(6)) {
        case 0: out += pick(v.strings); break;
        case 1: out += pick(v.numbers); break;
        case 2: out += next(2) ? "true" : (next(2) ? "false" : "null"); break;
        case 3: out += v.strings[0]; break;
        case 4: {
            out += '[';
            const std::uint64_t n = next(4);
            for (std::uint64_t k = 0; k < n; ++k) {
                if (k) out += ',';
                out += pick(v.spaces);
                append_value(out, next, v, depth + 1);
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            const std::uint64_t n = next(6);
            for (std::uint64_t k = 0; k < n; ++k) {
                if (k) out += ',';
                out += pick(v.spaces);
                core::json::append_quoted(out, pick(v.keys));
                out += pick(v.spaces);
                out += ':';
                append_value(out, next, v, depth + 1);
            }
            out += '}';
        }
    }
}

}  // namespace vorn::test_json
