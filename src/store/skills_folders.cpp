/*
 * Both append overloads pass a candidate through the same two gates: it must be a directory now,
 * and no entry may equal it component by component. A list built only through them keeps
 * first-come order, and a later duplicate is dropped together with its tag.
 */
#include "store/skills_folders.hpp"

#include <algorithm>

namespace vorn::store {

namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    // Iterating "a/b/" ends with an empty part; skipping it makes the path equal to "a/b".
    for (const auto& part : p)
        if (!part.empty()) out.push_back(part);
    return out;
}

bool is_folder(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

// Compares spelling only: "a/../b" and "b" differ, as do a link and its target.
bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

void add_skills_folder(std::vector<SkillsFolderEntry>& list, SkillsFolderEntry candidate) {
    if (!is_folder(candidate.path)) return;
    if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return same_folder_path(e.path, candidate.path); }))
        return;
    list.push_back(std::move(candidate));
}

void add_skills_folder(std::vector<std::filesystem::path>& list, std::filesystem::path candidate) {
    if (!is_folder(candidate)) return;
    if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return same_folder_path(e, candidate); })) return;
    list.push_back(std::move(candidate));
}

}  // namespace vorn::store
