#pragma once
// The console skill: a folder "vorn" holding a "SKILL.md" that teaches a coding client's model
// to use vorn-cli, placed into the client's skill folders when it is taken over and removed when
// it is released.
//
// A "vorn" entry is ours only when it is a folder (never a link) whose SKILL.md is a regular file
// whose first two lines (a CR before the LF dropped) are "---" and "name: vorn-cli". Anything
// else named "vorn" is the user's and stays as it is.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::store {

inline constexpr std::string_view kCliSkillFolder = "vorn";
inline constexpr std::string_view kCliSkillFile = "SKILL.md";

// The fixed text of SKILL.md (UTF-8, CRLF line ends).
const std::string& cli_skill_text();

// Whether `folder` (a root's "vorn") is our console skill, as described above.
bool is_our_cli_skill(const std::filesystem::path& folder);

// For each root in order: writes "vorn/SKILL.md" where no "vorn" entry exists (the root and the
// folder created; a root and parents created here are noted in created_folders.hpp) or where
// "vorn" is an empty folder, and lists that folder. Our own skill already
// there is skipped; any other "vorn" entry is left alone with a WARN. Stops at the first failure:
// "创建 skill 目录失败：{folder}" or "写入 SKILL.md 失败：{file}", with the cause; roots before it
// keep their change.
core::Result<std::vector<std::filesystem::path>> install_cli_skill(const std::vector<std::filesystem::path>& roots);

// For each root in order: where "vorn" is our skill, deletes our SKILL.md, then the folder when it
// is left empty, and lists the folder; then the root and its parents go where we created them and
// they are empty. Stops at the first failure: "移除 VORN skill 失败：{folder}".
core::Result<std::vector<std::filesystem::path>> remove_cli_skill(const std::vector<std::filesystem::path>& roots);

// The skill roots of a taken-over agent: its extra skill folder texts, then the catalogue's
// skill folders for `agent_id`, each expanded from the home folder and kept when it is an
// existing folder not already listed. None of them: the agent's first catalogue folder
// ("~/.agents/skills" for an agent outside the catalogue), whether or not it exists. Never fails.
std::vector<std::filesystem::path> cli_skill_roots(std::string_view agent_id,
                                                   std::span<const std::string> extra_skill_dirs);

}  // namespace vorn::store
