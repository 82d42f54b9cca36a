#pragma once
// The one reader of SKILL.md: its front matter by our own line rules (front matter is often not
// strict YAML), the name and description with their fallbacks, trigger words and the review
// hints shown to the skill's author.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::store {

// A SKILL.md larger than this counts as unreadable.
inline constexpr std::size_t skill_md_limit = 1 << 20;

struct SkillReview {
    std::string name;  // never empty
    std::optional<std::string> description;
    std::vector<std::string> triggers;  // at most 12, each shorter than 41 bytes, distinct
    std::vector<std::string> hints;
    bool operator==(const SkillReview&) const = default;
};

struct SkillSummary {
    std::string name;
    std::optional<std::string> description;
    bool operator==(const SkillSummary&) const = default;
};

// The review of a SKILL.md's text; `folder_name` stands in for a missing name ("skill" when
// it is empty).
SkillReview review_skill_text(std::string_view text, std::string_view folder_name);

// Reads the file (links followed; at most 1 MiB of UTF-8) and reviews it. A file that cannot
// be read, is larger or is not UTF-8: "无法读取 {path}" with the cause.
core::Result<SkillReview> review_skill_md(const std::filesystem::path& path);
core::Result<SkillSummary> read_skill_summary(const std::filesystem::path& path);

}  // namespace vorn::store
