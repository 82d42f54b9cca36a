#pragma once
// Selections that pick entries out of a list, or pieces out of a text, for several
// subsystems. Each reads its input without changing it, keeps the input's order and answers
// the whole selection at once. Callers pass rows of the fields the rule reads.

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::core::lists {

// The owner mark of the program's own entries in a client's model list file.
inline constexpr std::string_view vorn_owner_mark = "vorn-v1";

// The values whose "vornOwner" member is the string "vorn-v1", exactly (pointers into `values`).
std::vector<const json::Value*> vorn_owned_entries(const json::Array& values);
// The complement: every value not selected by `vorn_owned_entries`.
std::vector<const json::Value*> foreign_entries(const json::Array& values);

// The pieces of a typed list: cut at line feeds, ";" and "|", each piece trimmed of Unicode
// white space, the empty ones left out.
std::vector<std::string> split_list_text(std::string_view text);

// One row of the known-client catalogue, as the catalogue search reads it.
struct AgentCatalogRow {
    std::string_view id;
    std::string_view name;
    std::string_view vendor;
    std::span<const std::string_view> commands;
};

// Lower-cased (ASCII) ids already found.
using SeenIds = std::set<std::string, std::less<>>;

// The positions of the rows matching `query` (lower-cased by the caller), in row order. A row
// whose id, ASCII-lower-cased, is in `seen` is passed over; otherwise it matches when `query`
// occurs in its name, vendor or id lower-cased (ASCII letters only), or in one of its command
// names exactly as stored. An empty query occurs in every text.
std::vector<std::size_t> match_known_agents(std::span<const AgentCatalogRow> rows, std::string_view query,
                                            const SeenIds& seen);

}  // namespace vorn::core::lists
