#pragma once
// Lists of skills folders without duplicates.

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::store {

// A skills folder with the small tag its caller attaches.
struct SkillsFolderEntry {
    std::filesystem::path path;
    std::string tag;
    bool operator==(const SkillsFolderEntry&) const = default;
};

// Paths equal component by component ("a/b" and "a//b/" are one path).
bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends the candidate when it is an existing folder (links followed) that the list does not
// hold yet; otherwise the list stays as it is.
void add_skills_folder(std::vector<SkillsFolderEntry>& list, SkillsFolderEntry candidate);
void add_skills_folder(std::vector<std::filesystem::path>& list, std::filesystem::path candidate);

}  // namespace vorn::store
