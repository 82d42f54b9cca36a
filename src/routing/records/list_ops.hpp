#pragma once
// List lookups and text operations that several modules apply inside their own loops, so
// every caller gets the same rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/text/text.hpp"

namespace vorn::routing {

// The first entry whose name (`name_of(entry)`) equals `wanted` under ASCII case folding
// (only A-Z fold; other bytes must match exactly).
template <class T, class NameOf>
std::optional<T> find_named_ignore_case(std::vector<T> entries, std::string_view wanted, NameOf name_of) {
    for (auto& e : entries)
        if (core::text::ascii_iequals(name_of(e), wanted)) return std::move(e);
    return std::nullopt;
}

// The first entry whose key (`key_of(entry)`) equals `wanted` byte for byte.
template <class T, class KeyOf>
std::optional<T> find_by_exact_key(std::vector<T> entries, std::string_view wanted, KeyOf key_of) {
    for (auto& e : entries)
        if (std::string_view(key_of(e)) == wanted) return std::move(e);
    return std::nullopt;
}

// The ASCII lower-case forms, in order.
std::vector<std::string> lowercase_all(const std::vector<std::string>& texts);

inline constexpr std::string_view shell_command_tool_name = "shell_command";

// Every entry named exactly "shell_command" (`name_of(entry)` gives a mutable name) gets
// `replacement` as its name; everything else stays as it is, in order.
template <class T, class NameOf>
std::vector<T> rename_shell_command_tool(std::vector<T> tools, std::string_view replacement, NameOf name_of) {
    if (replacement == shell_command_tool_name) return tools;
    for (auto& t : tools) {
        std::string& name = name_of(t);
        if (name == shell_command_tool_name) name = std::string(replacement);
    }
    return tools;
}

// An IPv6 literal ("::1") in brackets for a URL; other hosts and bracketed ones unchanged.
std::string url_host_literal(std::string_view host);

// "http://<host>:<port>" for each host, in order (an IPv6 host in brackets).
std::vector<std::string> listen_urls_for_hosts(const std::vector<std::string>& hosts, std::uint16_t port);

// The concatenation of the texts of the values: a string itself, else the string member
// `text` of an object; anything else contributes nothing.
std::string join_content_texts(const std::vector<core::json::Value>& values);

// True when `text`, fully lower-cased, contains `query` (not lower-cased here).
bool lowercase_contains(std::string_view text, std::string_view query);

// The entries whose `name`, else `description` (when present), else `repo_label`, lower-cased,
// contains `query`; an empty query keeps every entry.
template <class T>
std::vector<T> filter_catalog_by_query(std::vector<T> entries, std::string_view query) {
    std::vector<T> out;
    for (auto& e : entries) {
        bool hit = lowercase_contains(e.name, query) ||
                   (e.description && lowercase_contains(*e.description, query)) ||
                   lowercase_contains(e.repo_label, query);
        if (hit) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vorn::routing
