#include "gateway/accounting/usage_scan.hpp"

#include <charconv>

#include "core/json/parse.hpp"

namespace vorn::gateway {

namespace json = core::json;

namespace {

// The members read by the scan and parsed alone: the form for what the reader below leaves.
std::optional<std::optional<UsageInfo>> parsed_usage_members(std::string_view text) {
    auto members = json::scan_object(text);
    if (!members) return std::nullopt;
    const json::ScannedMember* found[3] = {nullptr, nullptr, nullptr};
    constexpr std::string_view names[3] = {"usage", "message", "response"};
    for (const auto& m : *members) {
        for (int k = 0; k < 3; ++k) {
            if (m.key != names[k]) continue;
            if (found[k]) return std::nullopt;  // a repeated member: the parse decides
            found[k] = &m;
        }
    }
    // The same members, with the two wrappers holding only their `usage`.
    json::Value reduced = json::Value::object();
    for (int k = 0; k < 3; ++k) {
        if (!found[k]) continue;
        std::string_view value = text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin);
        if (k == 0 || value.front() != '{') {
            auto parsed = json::parse(value);
            if (!parsed) return std::nullopt;
            reduced.set(names[k], std::move(*parsed));
            continue;
        }
        auto inner = json::scan_object(value);
        if (!inner) return std::nullopt;
        json::Value wrapper = json::Value::object();
        bool seen = false;
        for (const auto& m : *inner) {
            if (m.key != "usage") continue;
            if (seen) return std::nullopt;
            seen = true;
            auto parsed = json::parse(value.substr(m.value_begin, m.value_end - m.value_begin));
            if (!parsed) return std::nullopt;
            wrapper.set("usage", std::move(*parsed));
        }
        reduced.set(names[k], std::move(wrapper));
    }
    return usage_in_value(reduced);
}

}  // namespace

bool usage_scan::numbers_in_range(std::string_view value) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            run = 0;
            for (++i; i < value.size() && value[i] != '"'; ++i)
                if (value[i] == '\\') ++i;
            continue;
        }
        if (c >= '0' && c <= '9') {
            if (++run > 300) return false;
            continue;
        }
        if ((c == 'e' || c == 'E') && run > 0) return false;
        run = 0;
    }
    return true;
}

namespace {

// What the reading of usage takes from a text without a parse: a member's value as text.
std::string_view value_text(std::string_view text, const json::ScannedMember& m) {
    return text.substr(m.value_begin, m.value_end - m.value_begin);
}

// `count_of` of a checked JSON value's text: a non-negative integer that fits 64 bits (`-0`
// included, as the parse reads it), else nothing.
std::optional<std::uint64_t> count_in(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const bool negative = value.front() == '-';
    const std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    if (digits.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    if (negative) return digits == "0" ? std::optional<std::uint64_t>(0) : std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;  // beyond 64 bits: a double
    return v;
}

// A `usage` value as the readings see it: whether it is an object and the first member of each
// name they look at.
struct UsageMembers {
    bool object = false;
    std::optional<std::string_view> prompt, input, completion, output, estimated;
};

enum class Read { Done, Absent, Unsure };

// The usage members of a checked value; Unsure where the scan cannot read it (a key with an
// escape) or the parse might refuse it.
Read read_usage(std::string_view value, UsageMembers& into) {
    into = UsageMembers{};
    if (!usage_scan::numbers_in_range(value)) return Read::Unsure;
    if (value.front() != '{') return Read::Done;
    std::optional<json::ScannedMember> found[5];
    json::WatchedMembers watched{usage_count_names, found};  // the readings take the first of repeated names
    if (!json::scan_members(value, watched)) return Read::Unsure;
    into.object = true;
    std::optional<std::string_view>* slots[5] = {&into.prompt, &into.input, &into.completion, &into.output,
                                                 &into.estimated};
    for (int k = 0; k < 5; ++k)
        if (found[k]) *slots[k] = value_text(value, *found[k]);
    return Read::Done;
}

// The usage members of an object value that a walk of the whole text noted already (it checked
// the text: no escaped key, every number in range).
void noted_usage(std::string_view text, const json::WatchedMembers& noted, UsageMembers& into) {
    into = UsageMembers{};
    into.object = true;
    std::optional<std::string_view>* slots[5] = {&into.prompt, &into.input, &into.completion, &into.output,
                                                 &into.estimated};
    for (int k = 0; k < 5; ++k)
        if (noted.found[k]) *slots[k] = value_text(text, *noted.found[k]);
}

// The `usage` member of a wrapper value (`message`, `response`): Absent where the wrapper is no
// object or has none.
Read wrapped_usage(std::string_view wrapper, std::string_view& usage) {
    const char c = wrapper.front();
    if (c == '"' || c == 't' || c == 'f' || c == 'n') return Read::Absent;
    if (c != '{') return usage_scan::numbers_in_range(wrapper) ? Read::Absent : Read::Unsure;
    constexpr std::string_view names[1] = {"usage"};
    std::optional<json::ScannedMember> found[1];
    json::WatchedMembers watched{names, found};
    if (!json::scan_members(wrapper, watched) || watched.repeated) return Read::Unsure;
    if (!found[0]) return Read::Absent;
    usage = value_text(wrapper, *found[0]);
    return Read::Done;
}

std::uint64_t count_or_zero(const std::optional<std::string_view>& v) {
    return v ? count_in(*v).value_or(0) : 0;
}

}  // namespace

namespace usage_scan {

std::optional<std::optional<UsageInfo>> scanned_usage(std::string_view text) {
    std::optional<json::ScannedMember> found[3];
    json::WatchedMembers watched{usage_holder_names, found};
    if (!json::scan_members(text, watched)) return std::nullopt;
    return usage_of_members(text, watched);
}

std::optional<std::optional<UsageInfo>> usage_of_members(std::string_view text, const json::WatchedMembers& holders) {
    if (holders.repeated || holders.found.size() < 3) return std::nullopt;
    const auto& found = holders.found;
    // The usage of the answer (`usage`, else `response.usage`) and of the event (`usage`, else
    // `message.usage`), each read once.
    UsageMembers top, response, message;
    bool has_top = false, has_response = false, has_message = false;
    if (found[0]) {
        const std::string_view usage = value_text(text, *found[0]);
        const json::WatchedMembers* noted = holders.within;
        if (noted && holders.within_of == 0 && noted->names.data() == usage_count_names &&
            noted->found.size() == std::size(usage_count_names) && usage.front() == '{')
            noted_usage(text, *noted, top);
        else if (read_usage(usage, top) == Read::Unsure)
            return parsed_usage_members(text);
        has_top = true;
    }
    const auto wrapped = [&](const std::optional<json::ScannedMember>& m, UsageMembers& into, bool& has) {
        if (!m) return true;
        std::string_view usage;
        const Read r = wrapped_usage(value_text(text, *m), usage);
        if (r == Read::Unsure) return false;
        if (r == Read::Absent) return true;
        if (read_usage(usage, into) == Read::Unsure) return false;
        has = true;
        return true;
    };
    if (!wrapped(found[2], response, has_response) || !wrapped(found[1], message, has_message))
        return parsed_usage_members(text);

    // `usage_from_json`: the first name decides when present, whatever it holds.
    if (const UsageMembers* u = has_top ? &top : (has_response ? &response : nullptr); u && u->object) {
        UsageInfo info;
        info.input_tokens = u->prompt ? count_or_zero(u->prompt) : count_or_zero(u->input);
        info.output_tokens = u->completion ? count_or_zero(u->completion) : count_or_zero(u->output);
        if (u->estimated && (*u->estimated == "true" || *u->estimated == "false")) info.estimated = *u->estimated == "true";
        if (info.input_tokens != 0 || info.output_tokens != 0) return std::optional<UsageInfo>(info);
    }
    // `usage_from_event`: the first name that holds a count.
    if (const UsageMembers* u = has_top ? &top : (has_message ? &message : nullptr); u && u->object) {
        const auto first_count = [](const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
            if (a)
                if (auto c = count_in(*a)) return *c;
            return count_or_zero(b);
        };
        const std::uint64_t in = first_count(u->prompt, u->input);
        const std::uint64_t out = first_count(u->completion, u->output);
        if (in != 0 || out != 0) return std::optional<UsageInfo>(UsageInfo{in, out, false});
    }
    return std::optional<UsageInfo>{};
}

}  // namespace usage_scan

}  // namespace vorn::gateway
