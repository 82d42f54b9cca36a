#pragma once
// Token usage read from JSON texts: one document or event payload, or a whole answer body. The
// text is read without a parse wherever that gives what the parse would (usage_scan.hpp);
// what it reads is the usage of "gateway/accounting/usage.hpp".

#include <functional>
#include <optional>
#include <string_view>

#include "core/json/scan.hpp"
#include "gateway/accounting/usage.hpp"

namespace vorn::gateway {

// The members a walk over a JSON text notes for `usage_in_text`: the holders, and the members of
// `usage`.
struct UsageWatch {
    std::optional<core::json::ScannedMember> holders[3];
    std::optional<core::json::ScannedMember> counts[5];
    core::json::WatchedMembers count_members{usage_count_names, counts};
    core::json::WatchedMembers members{usage_holder_names, holders, false, &count_members, 0};
    UsageWatch() = default;
    UsageWatch(const UsageWatch&) = delete;
    UsageWatch& operator=(const UsageWatch&) = delete;
};

// `usage_in_value` of the parse of one JSON text (a document, or the payload of an event); none
// where the parse refuses the text (a number out of range anywhere in it too). `noted`: the
// members (a `UsageWatch`'s) that a walk which found the text one valid object noted already,
// taken from it rather than read again. The text is read without a parse wherever that gives
// what the parse would.
std::optional<UsageInfo> usage_in_text(std::string_view text, const core::json::WatchedMembers* noted = nullptr);

// Every usage report of a whole body: the body as one JSON document (`usage_in_text`), else each
// "data:" line of an event stream whose payload is a JSON object.
void for_each_usage_in_body(std::string_view body, const std::function<void(const UsageInfo&)>& report);

}  // namespace vorn::gateway
