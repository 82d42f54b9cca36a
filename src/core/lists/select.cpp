/*
 * Picks entries out of lists without changing them: JSON values by owner mark, pieces of a
 * separated text, and catalog rows by a search query. The JSON selections return pointers into the
 * caller's array, so they hold only while that array lives and is not resized. The catalog search
 * returns row indexes in ascending order.
 */
#include "core/lists/select.hpp"

#include "core/text/text.hpp"

namespace vorn::core::lists {

namespace {
bool owned(const json::Value& v) {
    const std::string* owner = v.get_string("vornOwner");
    // A null owner counts as not owned, which puts the entry among the foreign ones.
    return owner != nullptr && *owner == vorn_owner_mark;
}
}  // namespace

std::vector<const json::Value*> vorn_owned_entries(const json::Array& values) {
    std::vector<const json::Value*> out;
    for (const auto& v : values)
        if (owned(v)) out.push_back(&v);
    return out;
}

std::vector<const json::Value*> foreign_entries(const json::Array& values) {
    std::vector<const json::Value*> out;
    for (const auto& v : values)
        if (!owned(v)) out.push_back(&v);
    return out;
}

std::vector<std::string> split_list_text(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Running i up to size() itself treats the end as a separator, which flushes the last piece:
    // "a; b" gives "a" at i = 1 and "b" at i = 4.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != ';' && text[i] != '|') continue;
        std::string_view piece = core::text::trim(text.substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

std::vector<std::size_t> match_known_agents(std::span<const AgentCatalogRow> rows, std::string_view query,
                                            const SeenIds& seen) {
    using core::text::ascii_lower;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const AgentCatalogRow& row = rows[i];
        // seen must hold lowered ids, or the row is not skipped.
        if (seen.contains(ascii_lower(row.id))) continue;
        // query is used as given, so it must already be lower case to match capitals here; an
        // empty one hits every unseen row.
        bool hit = ascii_lower(row.name).find(query) != std::string::npos ||
                   ascii_lower(row.vendor).find(query) != std::string::npos ||
                   ascii_lower(row.id).find(query) != std::string::npos;
        for (std::size_t c = 0; !hit && c < row.commands.size(); ++c)
            hit = row.commands[c].find(query) != std::string_view::npos;
        if (hit) out.push_back(i);
    }
    return out;
}

}  // namespace vorn::core::lists
