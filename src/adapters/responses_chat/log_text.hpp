#pragma once
// Field texts of the adapter's log events.

#include <string>
#include <vector>

#include "core/json/write.hpp"

namespace vorn::adapters::responses_chat {

// A list of names in debug notation: `["a", "b"]` (each name as a quoted string literal).
inline std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        core::json::append_quoted(out, items[k]);
    }
    out += ']';
    return out;
}

}  // namespace vorn::adapters::responses_chat
