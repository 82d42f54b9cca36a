#include "gateway/accounting/usage_text.hpp"

#include "core/http/sse.hpp"
#include "core/json/parse.hpp"
#include "gateway/accounting/usage_scan.hpp"

namespace vorn::gateway {

namespace json = core::json;

namespace {

// `usage_in_text` of a text read as one document: none where the parse refuses it, else the
// usage found, if any.
std::optional<std::optional<UsageInfo>> document_usage(std::string_view text) {
    if (usage_scan::numbers_in_range(text))
        if (auto scanned = usage_scan::scanned_usage(text)) return scanned;
    auto doc = json::parse(text);
    if (!doc) return std::nullopt;
    return std::optional<std::optional<UsageInfo>>(usage_in_value(*doc));
}

}  // namespace

std::optional<UsageInfo> usage_in_text(std::string_view text, const json::WatchedMembers* noted) {
    if (noted && noted->found.size() >= 3) {
        // The walk read no key with an escape: a text without one of the holders has no usage.
        if (!noted->found[0] && !noted->found[1] && !noted->found[2]) return std::nullopt;
        if (auto read = usage_scan::usage_of_members(text, *noted)) return *read;
    }
    return document_usage(text).value_or(std::nullopt);
}

void for_each_usage_in_body(std::string_view body, const std::function<void(const UsageInfo&)>& report) {
    if (auto found = document_usage(body)) {
        if (*found) report(**found);
        return;
    }
    core::http::for_each_sse_line(body, core::http::LineEndings::Lf, [&](std::string_view line, std::string_view) {
        auto payload = core::http::sse_data_payload(line);
        if (!payload || payload->empty() || payload->front() != '{') return true;
        if (auto u = usage_in_text(*payload)) report(*u);
        return true;
    });
}

}  // namespace vorn::gateway
