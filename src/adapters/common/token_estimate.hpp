#pragma once
// A rough token count of a text, for answers whose upstream reported no usage.

#include <cstdint>
#include <string_view>

namespace vorn::adapters::common {

// Each scalar value from U+0020 to U+007E counts a quarter, every other one (control
// characters, line feeds, everything non-ASCII) counts one; rounded up, and at least 1, also
// for an empty text.
std::uint64_t estimate_text_tokens(std::string_view text);

}  // namespace vorn::adapters::common
