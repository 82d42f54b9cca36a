/*
 * Gives the before-tests that list sorting uses, nearly all of which end in text_less, the one
 * byte comparison. Tests with several fields go from the strongest to the weakest and move on only
 * when the current one ties. Each returns false for equal elements, as a sort requires.
 */
#include "core/lists/order.hpp"

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::core::lists {

bool text_less(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned bytes.
    return a.compare(b) < 0;
}

std::string path_text(const std::filesystem::path& p) { return text::decode_lossy(p.native()); }

bool by_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both decoded strings are temporaries that live until text_less returns, so its views stay
    // valid.
    return text_less(path_text(a), path_text(b));
}

bool by_lowercase_name(std::string_view a, std::string_view b) {
    return text_less(text::to_lower(a), text::to_lower(b));
}

bool detected_client_order(std::string_view name_a, std::string_view confidence_a, std::string_view name_b,
                           std::string_view confidence_b) {
    const bool high_a = confidence_a == "high";
    const bool high_b = confidence_b == "high";
    // Any two other values, such as "low" and "medium", tie here and fall through to the name.
    if (high_a != high_b) return high_a;
    return by_lowercase_name(name_a, name_b);
}

bool repository_order(std::int32_t weight_a, std::string_view label_a, std::int32_t weight_b,
                      std::string_view label_b) {
    if (weight_a != weight_b) return weight_a > weight_b;
    return text_less(label_a, label_b);
}

namespace {
std::int32_t weight_of(const RepositoryWeights& weights, std::string_view id) {
    // The map's transparent std::less<> lets find take the view without building a string. An
    // unlisted id weighs 0, so it sorts ahead of a negative weight.
    auto it = weights.find(id);
    return it == weights.end() ? 0 : it->second;
}
}  // namespace

bool catalog_entry_order(const CatalogEntryKey& a, const CatalogEntryKey& b, const RepositoryWeights& weights) {
    const std::int32_t wa = weight_of(weights, a.repo_id);
    const std::int32_t wb = weight_of(weights, b.repo_id);
    if (wa != wb) return wa > wb;
    if (a.repo_label != b.repo_label) return text_less(a.repo_label, b.repo_label);
    return text_less(a.name, b.name);
}

bool route_preference_key(std::string_view preferred_base, std::string_view route_base) {
    std::string_view p = text::trim(preferred_base);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Only the preferred side is normalised: a preferred "base/" matches the route "base", not
    // "base/".
    return route_base != p;
}

bool preferred_first(std::string_view preferred_base, std::string_view a, std::string_view b) {
    // Two matching routes, or two that do not match, give false both ways and so tie.
    return !route_preference_key(preferred_base, a) && route_preference_key(preferred_base, b);
}

}  // namespace vorn::core::lists
