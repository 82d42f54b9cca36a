#include "adapters/common/token_estimate.hpp"

namespace vorn::adapters::common {

std::uint64_t estimate_text_tokens(std::string_view text) {
    std::uint64_t quarters = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: part of the scalar already counted
        quarters += (c >= 32 && c <= 126) ? 1 : 4;
    }
    std::uint64_t tokens = (quarters + 3) / 4;
    return tokens == 0 ? 1 : tokens;
}

}  // namespace vorn::adapters::common
