#pragma once
// Sort orders shared by the lists the program shows: each is a strict "a before b" test for a
// stable sort, so that elements it does not separate keep their previous order. Callers pass
// the fields the order reads (names, weights, labels), never their own records.
//
// Texts compare as UTF-8 bytes (first differing byte decides, a prefix comes first). A lowered
// text is the Unicode lower-case form (`core::text::to_lower`), made anew for each comparison.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::lists {

// Byte order of two texts.
bool text_less(std::string_view a, std::string_view b);

// A path as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Candidate files: by path text.
bool by_path_text(const std::filesystem::path& a, const std::filesystem::path& b);

// Names lowered by the Unicode mapping, then compared as bytes.
bool by_lowercase_name(std::string_view a, std::string_view b);

// A confidence of exactly "high" first; within each class by lowered name.
bool detected_client_order(std::string_view name_a, std::string_view confidence_a, std::string_view name_b,
                           std::string_view confidence_b);

// The greater weight first (signed comparison); equal weights by the caller's label.
bool repository_order(std::int32_t weight_a, std::string_view label_a, std::int32_t weight_b,
                      std::string_view label_b);

// Repository id -> weight; an id not in the table weighs 0.
using RepositoryWeights = std::map<std::string, std::int32_t, std::less<>>;

struct CatalogEntryKey {
    std::string_view repo_id;
    std::string_view repo_label;
    std::string_view name;
};

// The heavier repository first, then by repository label, then by name.
bool catalog_entry_order(const CatalogEntryKey& a, const CatalogEntryKey& b, const RepositoryWeights& weights);

// False when `route_base` equals the preferred base with white space trimmed and trailing "/"
// removed; true otherwise (a key: false sorts first).
bool route_preference_key(std::string_view preferred_base, std::string_view route_base);

// `a` matches the preferred base and `b` does not.
bool preferred_first(std::string_view preferred_base, std::string_view a, std::string_view b);

// Stable sort of `items` with `before(a, b)`.
template <class T, class Before>
void stable_sort_by(std::vector<T>& items, Before before) {
    std::stable_sort(items.begin(), items.end(), before);
}

}  // namespace vorn::core::lists
