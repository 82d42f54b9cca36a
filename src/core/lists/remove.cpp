/*
 * Filters lists in place, with text-list forms that hand the header's templates an identity
 * function as the id getter. Of the two dedupe functions, one sees only neighbours and the other
 * the whole list: "A", "b", "a" stays whole under the first and becomes "A", "b" under the second.
 */
#include "core/lists/remove.hpp"

#include <algorithm>

namespace vorn::core::lists {

namespace {
std::string_view self(const std::string& s) { return s; }
}  // namespace

std::size_t remove_exact(std::vector<std::string>& texts, std::string_view id) {
    // id must not view an element of texts, since erasing moves strings while id is still being
    // compared.
    return remove_exact(texts, id, self);
}

std::size_t remove_ignoring_case(std::vector<std::string>& texts, std::string_view id) {
    return remove_ignoring_case(texts, id, self);
}

void remove_blank_first_pairs(std::vector<std::pair<std::string, std::string>>& pairs) {
    std::erase_if(pairs, [](const auto& p) { return p.first.empty(); });
}

void dedupe_neighbours_ignoring_case(std::vector<std::string>& texts) {
    auto last = std::unique(texts.begin(), texts.end(),
                            [](const std::string& a, const std::string& b) { return core::text::ascii_iequals(a, b); });
    texts.erase(last, texts.end());
}

void dedupe_ignoring_case(std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (auto& t : texts) {
        // The folded copy is made before t is moved from, and serves only for comparison; the kept
        // text retains its own case.
        std::string folded = core::text::ascii_lower(t);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
        seen.push_back(std::move(folded));
        kept.push_back(std::move(t));
    }
    texts = std::move(kept);
}

}  // namespace vorn::core::lists
