#pragma once
// What `vorn-cli skill suggest` reads of a project: technology tags from the marker files of
// one folder, and the catalogue skills that mention them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/records.hpp"

namespace vorn::cli {

// The tags of the marker files among the folder's entries (names compared lower-cased), in
// table order, each once. A folder that cannot be listed has none.
std::vector<std::string> detect_project_features(const std::filesystem::path& folder);

struct Suggestion {
    store::CatalogSkill skill;
    std::int32_t score = 0;
};

// Each skill not installed whose lower-cased "id name description" holds at least one tag,
// with the number of tags it holds; catalogue order.
std::vector<Suggestion> score_suggestions(std::vector<store::CatalogSkill> catalog, const std::vector<std::string>& tags);

// Highest score first, catalogue order among equal scores.
void sort_suggestions(std::vector<Suggestion>& suggestions);

}  // namespace vorn::cli
