#pragma once
// Removal and filter rules for the ordered lists of the stores and commands. Each works in
// place and keeps the order of what stays. "Ignoring case" folds ASCII A-Z only; every other
// byte compares exactly.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/text.hpp"

namespace vorn::core::lists {

// Removes every element whose id (`id_of(e)`) equals `id` byte for byte; the count removed.
template <class T, class IdOf>
std::size_t remove_exact(std::vector<T>& items, std::string_view id, IdOf id_of) {
    return std::erase_if(items, [&](const T& e) { return std::string_view(id_of(e)) == id; });
}

// Removes every element whose id equals `id` ignoring ASCII case; the count removed.
template <class T, class IdOf>
std::size_t remove_ignoring_case(std::vector<T>& items, std::string_view id, IdOf id_of) {
    return std::erase_if(items, [&](const T& e) { return core::text::ascii_iequals(id_of(e), id); });
}

// The same over a list of texts.
std::size_t remove_exact(std::vector<std::string>& texts, std::string_view id);
std::size_t remove_ignoring_case(std::vector<std::string>& texts, std::string_view id);

// Removes every pair whose first text is empty.
void remove_blank_first_pairs(std::vector<std::pair<std::string, std::string>>& pairs);

// Removes every entry of a text-to-text map whose key is "claude" ignoring ASCII case.
template <class Map>
void remove_claude_keys(Map& map) {
    std::erase_if(map, [](const auto& kv) { return core::text::ascii_iequals(kv.first, "claude"); });
}

// Of each run of neighbouring texts equal ignoring ASCII case, keeps the first.
void dedupe_neighbours_ignoring_case(std::vector<std::string>& texts);

// Keeps the first of all texts equal ignoring ASCII case, in list order.
void dedupe_ignoring_case(std::vector<std::string>& texts);

}  // namespace vorn::core::lists
