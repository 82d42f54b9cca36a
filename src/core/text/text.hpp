#pragma once
// Text helpers every layer shares: White_Space trimming, case mapping and key masking.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::text {

// One of the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Remove leading / trailing White_Space characters (input taken as UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Unicode lower-casing by the simple (one-to-one) case mapping; ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view s);

// ASCII-only case mapping and comparison; other bytes are left as they are.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// <0, 0, >0 comparing the ASCII-lower-cased bytes.
int ascii_icompare(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// Appends `s` made safe for an identifier or a folder name: ASCII letters, digits and "_" are
// copied, every other Unicode scalar value (ill-formed bytes one each) becomes one "-".
void sanitize_identifier(std::string_view s, std::string& out);
std::string sanitize_identifier(std::string_view s);

// A key as it may be shown: more than 8 scalar values give the first 4, "****" and the last
// 4; anything shorter gives "********".
std::string mask_api_key(std::string_view key);

// `text` with every occurrence of `key` (trimmed) replaced by its masked form, for upstream
// answers that echo the key they were sent. A blank key leaves the text as it is.
std::string mask_key_in(std::string text, std::string_view key);

// A list of keys to mask together: `add_key` adds one trimmed (a blank key, or one already
// there, is skipped); `longest_first` orders them so that a key holding a shorter one is masked
// whole; `mask_keys_in` masks each in list order.
void add_key(std::vector<std::string>& keys, std::string_view key);
void longest_first(std::vector<std::string>& keys);
std::string mask_keys_in(std::string text, const std::vector<std::string>& keys);

}  // namespace vorn::core::text
