#pragma once
// The ways `usage_in_text` of "gateway/accounting/usage_text.hpp" reads usage without a parse,
// each one on its own (for usage_text.cpp and its tests alone).

#include <optional>
#include <string_view>

#include "core/json/scan.hpp"
#include "gateway/accounting/usage.hpp"

namespace vorn::gateway::usage_scan {

// `usage_in_value` of a JSON text read by the scan: only its `usage`, `message.usage` and
// `response.usage` values are parsed. None when the scan cannot read the text (then parse it
// whole); else the usage found, if any. A number out of range outside those values is not seen.
std::optional<std::optional<UsageInfo>> scanned_usage(std::string_view text);

// `scanned_usage` of a text whose top-level members named in `usage_holder_names` were noted
// already (by a walk that found the text one valid object). Where that walk of the sorted copy
// also noted the members of `usage` (`top.within`, over `usage_count_names`, within `usage`),
// they are taken from it rather than read again.
std::optional<std::optional<UsageInfo>> usage_of_members(std::string_view text, const core::json::WatchedMembers& top);

// Whether every number in a JSON text parses in range: none has an exponent or a run of more
// than 300 digits (the parse refuses numbers out of range).
bool numbers_in_range(std::string_view text);

}  // namespace vorn::gateway::usage_scan
