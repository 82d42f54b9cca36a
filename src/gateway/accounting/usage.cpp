#include "gateway/accounting/usage.hpp"

#include "core/http/sse.hpp"

#include <charconv>
#include <cstring>

#include "adapters/common/token_estimate.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"
#include "gateway/accounting/usage_scan.hpp"

namespace vorn::gateway {

namespace json = core::json;
using adapters::common::estimate_text_tokens;

namespace {

// A non-negative integer count, else nothing.
std::optional<std::uint64_t> count_of(const json::Value* v) {
    if (!v) return std::nullopt;
    const json::Number* n = v->if_number();
    if (!n || !n->is_integer()) return std::nullopt;
    if (n->type == json::Number::Type::I64) return std::nullopt;
    return n->u;
}

// `usage_from_json`'s rule: the first name decides when present, whatever it holds.
std::uint64_t first_named_count(const json::Value& u, std::string_view first, std::string_view second) {
    if (const json::Value* v = u.find(first)) return count_of(v).value_or(0);
    return count_of(u.find(second)).value_or(0);
}

// `usage_from_event`'s rule: the first name that holds a count.
std::uint64_t first_count(const json::Value& u, std::string_view first, std::string_view second) {
    if (auto c = count_of(u.find(first))) return *c;
    return count_of(u.find(second)).value_or(0);
}

bool starts_like_json_object(std::string_view bytes) {
    std::string_view t = core::text::trim_start(bytes);
    return !t.empty() && t.front() == '{';
}

void add_text_estimate(std::uint64_t& sum, const json::Value* v);

void add_content_estimate(std::uint64_t& sum, const json::Value* content) {
    if (!content) return;
    if (const std::string* s = content->if_string()) {
        sum += estimate_text_tokens(*s);
        return;
    }
    if (const json::Array* parts = content->if_array()) {
        for (const json::Value& part : *parts) {
            if (const std::string* s = part.if_string()) {
                sum += estimate_text_tokens(*s);
                continue;
            }
            add_text_estimate(sum, part.find("text"));
            add_text_estimate(sum, part.find("thinking"));
            add_text_estimate(sum, part.find("arguments"));
            if (const json::Value* input = part.find("input"); input && !input->is_string())
                sum += estimate_text_tokens(json::write(*input));
            add_content_estimate(sum, part.find("content"));
            add_content_estimate(sum, part.find("output"));
        }
    }
}

void add_text_estimate(std::uint64_t& sum, const json::Value* v) {
    if (v && v->is_string()) sum += estimate_text_tokens(v->as_string());
}

void add_messages_estimate(std::uint64_t& sum, const json::Value* messages) {
    if (!messages) return;
    if (messages->is_string()) {
        sum += estimate_text_tokens(messages->as_string());
        return;
    }
    const json::Array* list = messages->if_array();
    if (!list) return;
    for (const json::Value& m : *list) {
        add_content_estimate(sum, m.find("content"));
        add_content_estimate(sum, m.find("output"));
        add_text_estimate(sum, m.find("arguments"));
        if (const json::Array* calls = m.find("tool_calls") ? m.find("tool_calls")->if_array() : nullptr)
            for (const json::Value& call : *calls)
                if (const json::Value* fn = call.find("function")) add_text_estimate(sum, fn->find("arguments"));
    }
}

}  // namespace

std::optional<UsageInfo> usage_from_json(const json::Value& v) {
    const json::Value* u = v.find("usage");
    if (!u) {
        if (const json::Value* response = v.find("response")) u = response->find("usage");
    }
    if (!u || !u->is_object()) return std::nullopt;
    UsageInfo info;
    info.input_tokens = first_named_count(*u, "prompt_tokens", "input_tokens");
    info.output_tokens = first_named_count(*u, "completion_tokens", "output_tokens");
    if (const json::Value* e = u->find("vorn_estimated"); e && e->is_bool()) info.estimated = e->as_bool();
    if (info.input_tokens == 0 && info.output_tokens == 0) return std::nullopt;
    return info;
}

std::optional<UsageInfo> usage_from_body(std::string_view body) {
    if (auto doc = json::parse(body)) {
        if (auto u = usage_from_json(*doc)) return u;
    }
    std::string text = core::text::is_valid_utf8(body) ? std::string(body) : core::text::decode_lossy(body);
    std::optional<UsageInfo> found;
    core::http::for_each_sse_line(text, core::http::LineEndings::Lf, [&](std::string_view line, std::string_view) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto payload = core::http::sse_data_payload(line);
        if (!payload || payload->empty() || *payload == "[DONE]") return true;
        auto doc = json::parse(*payload);
        if (!doc) return true;
        found = usage_from_json(*doc);
        return !found;
    });
    if (found) return found;
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_event(const json::Value& v) {
    const json::Value* u = v.find("usage");
    if (!u) {
        if (const json::Value* message = v.find("message")) u = message->find("usage");
    }
    if (!u || !u->is_object()) return std::nullopt;
    std::uint64_t in = first_count(*u, "prompt_tokens", "input_tokens");
    std::uint64_t out = first_count(*u, "completion_tokens", "output_tokens");
    if (in == 0 && out == 0) return std::nullopt;
    return std::pair{in, out};
}

std::optional<UsageInfo> usage_in_value(const json::Value& v) {
    if (auto u = usage_from_json(v)) return u;
    if (auto e = usage_from_event(v)) return UsageInfo{e->first, e->second, false};
    return std::nullopt;
}

// The members read by the scan and parsed alone: the form for what the reader below leaves.
static std::optional<std::optional<UsageInfo>> parsed_usage_members(std::string_view text) {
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

void TextTokenEstimate::add(std::string_view bytes) {
    // Eight printable ASCII bytes at a time (a quarter each); a word holding anything else is
    // counted byte by byte, and the words after it eight at a time again.
    const auto by_byte = [this](std::string_view part) {
        for (unsigned char c : part) {
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte belongs to the scalar already counted
            quarters_ += (c >= 0x20 && c <= 0x7E) ? 1 : 4;
        }
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        if (core::text::words::unprintable_bytes(core::text::words::load(bytes.data() + i)) != 0)
            by_byte(bytes.substr(i, 8));
        else quarters_ += 8;
    }
    by_byte(bytes.substr(i));
}

std::uint64_t TextTokenEstimate::tokens() const {
    std::uint64_t t = quarters_ / 4 + (quarters_ % 4 != 0 ? 1 : 0);
    return t == 0 ? 1 : t;
}

std::uint64_t estimate_request_tokens(std::optional<std::string_view> body) {
    if (!body) return 0;
    auto doc = json::parse(*body);
    if (!doc || !doc->is_object()) return estimate_text_tokens(*body);
    std::uint64_t sum = 0;
    add_messages_estimate(sum, doc->find("messages"));
    add_messages_estimate(sum, doc->find("input"));
    add_content_estimate(sum, doc->find("system"));
    add_text_estimate(sum, doc->find("instructions"));
    if (const json::Value* tools = doc->find("tools"); tools && tools->is_array())
        for (const json::Value& tool : tools->as_array()) sum += estimate_text_tokens(json::write(tool));
    return sum;
}

void set_model_member(json::Value& v, std::string_view model) {
    if (json::Value* m = v.find("model")) *m = json::Value(model);
}

std::string replace_json_model(std::string_view bytes, std::string_view model) {
    std::string out;
    const auto made = json::append_sorted_set_member(out, bytes, "model", json::quoted(model));
    using Outcome = json::SortedSetMember::Outcome;
    if (made.outcome != Outcome::Walked && made.outcome != Outcome::Parsed) return std::string(bytes);
    return out;
}

void append_rewritten_sse_line(std::string& out, std::string_view line, std::string_view ending,
                               std::string_view model, std::optional<json::Value>* parsed) {
    if (line.starts_with("data:")) {
        std::string_view payload = core::text::trim(line.substr(5));
        if (!payload.empty() && payload != "[DONE]" && payload.front() == '{') {
            if (auto doc = json::parse(payload)) {
                if (doc->is_object() && doc->find("model")) {
                    set_model_member(*doc, model);
                    out += "data: ";
                    json::write_to(out, *doc, json::Style::Sorted);
                    out += ending;
                }
                else {
                    out += line;
                    out += ending;
                }
                if (parsed) *parsed = std::move(*doc);
                return;
            }
        }
    }
    out += line;
    out += ending;
}

std::string rewrite_body_model(std::string_view bytes, std::string_view model) {
    if (!core::text::is_valid_utf8(bytes)) return std::string(bytes);
    if (starts_like_json_object(bytes)) return replace_json_model(bytes, model);
    std::string out;
    out.reserve(bytes.size() + 64);
    core::http::for_each_sse_line(bytes, core::http::LineEndings::Lf, [&](std::string_view line, std::string_view ending) {
        // The line's own ending: every CR and LF at its end.
        const std::string_view whole(line.data(), line.size() + ending.size());
        std::string_view body = whole;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        append_rewritten_sse_line(out, body, whole.substr(body.size()), model);
    });
    return out;
}

std::string finish_buffered_body(std::string_view bytes, std::string_view model) {
    if (bytes.empty()) return {};
    return rewrite_body_model(bytes, model);
}

}  // namespace vorn::gateway
