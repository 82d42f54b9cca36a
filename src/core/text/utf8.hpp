#pragma once
// UTF-8 checks, lossy decoding, and counting or cutting by Unicode scalar value.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::core::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subsequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The scalar values of `bytes`, each maximal ill-formed subsequence as U+FFFD.
std::u32string decode_scalars(std::string_view bytes);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Counting and cutting assume well-formed text (decode with `decode_lossy` first); a stray
// byte counts as one scalar and is never split.
std::size_t scalar_count(std::string_view s);
// Byte offset where the scalar with index `n` starts (s.size() when the text is shorter).
std::size_t scalar_offset(std::string_view s, std::size_t n);
// The first / last `n` scalar values of `s`.
std::string_view first_scalars(std::string_view s, std::size_t n);
std::string_view last_scalars(std::string_view s, std::size_t n);

}  // namespace vorn::core::text
