/*
 * Works out which folders on disk hold a client's skills and which one comes first.
 * client_skill_dirs builds the ordered list from a profile; the primary folder, the skill total
 * and the agent rows are all derived from it, so a change in its order also changes where new
 * skills go. Lookups by agent id pick a profile from the merged list and then take the same path.
 * No state is kept between calls, and the answers follow the disk as it is at that moment.
 */
#include "store/client_skill_dirs.hpp"

#include <system_error>

#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "store/mount_records.hpp"
#include "store/skills_folders.hpp"
#include "routing/clients/clients.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;
namespace text = core::text;
using routing::TakeoverProfile;

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_folder(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// The sub-folders of a folder in listing order (links followed); an unreadable folder has none.
std::vector<stdfs::path> sub_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (auto& entry : core::fs::folder_entries(folder))
        if (is_folder(entry)) out.push_back(std::move(entry));
    return out;
}

// A text that cannot be expanded is skipped, so one bad entry does not spoil the rest of the list.
void add_expanded(std::vector<stdfs::path>& list, std::string_view text_path) {
    if (auto p = routing::expand_user_path(text_path)) add_skills_folder(list, std::move(*p));
}

// For guessed locations: the folder is listed only if a skill lies directly in it.
void add_with_skills(std::vector<stdfs::path>& list, const stdfs::path& folder) {
    if (count_skills_in_dir(folder) > 0) add_skills_folder(list, folder);
}

}  // namespace

std::optional<stdfs::path> resolve_settings_path(const TakeoverProfile& profile) {
    // A non-blank settings_path decides alone: if it fails to expand, the result is empty and
    // settings_dirs is not tried.
    if (profile.settings_path && !text::trim(*profile.settings_path).empty())
        return routing::expand_user_path(*profile.settings_path);
    for (const auto& dir : profile.settings_dirs)
        if (auto p = routing::expand_user_path(dir); p && is_folder(*p)) return p;
    return std::nullopt;
}

std::uint64_t count_skills_in_dir(const stdfs::path& folder) {
    // Only one level is searched: with a/SKILL.md, b/ and c/d/SKILL.md the count is 1.
    std::uint64_t n = 0;
    for (const auto& sub : sub_folders(folder)) {
        std::error_code ec;
        if (stdfs::is_regular_file(sub / "SKILL.md", ec)) ++n;
    }
    return n;
}

std::vector<stdfs::path> client_skill_dirs(const TakeoverProfile& profile) {
    std::vector<stdfs::path> list;
    // The profile's own folders go in first because primary_skill_dir takes the front of this
    // list.
    for (const auto& dir : profile.skill_dirs) add_expanded(list, dir);
    for (auto& dir : routing::agent_skill_dirs(profile.id)) add_skills_folder(list, std::move(dir));
    if (auto settings = resolve_settings_path(profile)) add_skills_folder(list, *settings / "skills");

    // "opencode" may stand anywhere in the id or name, while the Claude and Codex branches below
    // need the whole id to match, ignoring ASCII case.
    const std::string id = text::ascii_lower(profile.id);
    if (id.find("opencode") != std::string::npos || text::ascii_lower(profile.name).find("opencode") != std::string::npos) {
        for (auto dir : {"~/.config/opencode/skills", "~/.opencode/skills", "~/.dev-agents/skills", "~/.claude/skills",
                         "~/.agents/skills"})
            add_expanded(list, dir);
        if (auto repos = routing::expand_user_path("~/.dev-agents/repos")) {
            // Covers two layouts, repo/skills/<skill> and repo/<group>/<skill>. A repo's "skills"
            // folder is met by both steps, so the list relies on add_skills_folder to hold it
            // once.
            for (const auto& e : sub_folders(*repos)) {
                add_with_skills(list, e / "skills");
                for (const auto& inner : sub_folders(e)) add_with_skills(list, inner);
            }
        }
    }
    if (id == "claude" || id == "claude-code") {
        if (auto primary = routing::primary_agent_skill_dir("claude-code")) add_skills_folder(list, *primary);
        if (auto markets = routing::expand_user_path("~/.claude/plugins/marketplaces")) {
            // Plugins are looked for at <market>/plugins/<plugin>/skills and under
            // external_plugins likewise. Plain files among the entries drop out, as nothing can be
            // counted below them.
            for (const auto& m : sub_folders(*markets))
                for (auto kind : {"plugins", "external_plugins"})
                    for (const auto& plugin : core::fs::folder_entries(m / kind)) add_with_skills(list, plugin / "skills");
        }
    }
    if (id == "codex")
        if (auto primary = routing::primary_agent_skill_dir("codex")) add_skills_folder(list, *primary);
    return list;
}

std::uint64_t profile_skill_count(const TakeoverProfile& profile) {
    std::uint64_t n = 0;
    // Counts per folder are added up, so a skill of the same name in two folders counts as 2.
    for (const auto& dir : client_skill_dirs(profile)) n += count_skills_in_dir(dir);
    return n;
}

core::Result<stdfs::path> primary_skill_dir(const TakeoverProfile& profile) {
    auto dirs = client_skill_dirs(profile);
    if (!dirs.empty()) return dirs.front();
    return routing::primary_agent_skill_dir(profile.id);
}

core::Result<TakeoverProfile> find_skill_agent(const stdfs::path& config_dir, std::string_view agent_id) {
    for (auto& profile : routing::merged_takeover_profiles(config_dir))
        if (text::ascii_iequals(profile.id, agent_id)) return std::move(profile);
    return core::fail("未找到 Agent：" + std::string(agent_id));
}

core::Result<stdfs::path> agent_skill_dir(const stdfs::path& config_dir, std::string_view agent_id) {
    auto profile = find_skill_agent(config_dir, agent_id);
    if (!profile) return core::fail(std::move(profile.error()));
    return primary_skill_dir(*profile);
}

core::Result<stdfs::path> recorded_agent_skills_dir(const StorePaths& paths, const SkillOptions& options,
                                                     std::string_view agent) {
    // Both spellings of Claude lead to one folder from the options, without looking at profiles.
    if (core::text::ascii_iequals(agent, "claude") || core::text::ascii_iequals(agent, claude_agent_id))
        return options.skills_dir_of(claude_agent_id);
    if (core::text::ascii_iequals(agent, codex_agent_id)) return options.skills_dir_of(codex_agent_id);
    return agent_skill_dir(config_dir_of(paths), agent);
}

std::string target_key(const stdfs::path& root) {
    // An existing folder reached through a link gets the same key as its real path; a failed
    // lookup falls back to the given text without throwing.
    std::error_code ec;
    auto canonical = stdfs::canonical(root, ec);
    return core::fs::display(ec ? root : canonical);
}

core::Result<stdfs::path> custom_mount_dir(std::string_view typed) {
    auto path = routing::expand_user_path(text::trim(typed));
    if (!path) return core::fail("路径无效");
    // A trailing slash yields an empty last part, so the last non-empty one is kept: "/w/Skills/"
    // is used itself, "/w/app" becomes "/w/app/.claude/skills".
    stdfs::path last;
    for (const auto& part : *path)
        if (!part.empty()) last = part;
    if (text::ascii_lower(last.string()) == "skills") return *path;
    return *path / ".claude" / "skills";
}

std::vector<SkillAgent> list_skill_agents(const stdfs::path& config_dir) {
    std::vector<SkillAgent> rows;
    for (const auto& profile : routing::merged_takeover_profiles(config_dir)) {
        auto dir = primary_skill_dir(profile);
        if (!dir) continue;
        // The folder may not exist yet when it came from the fallback; the row then says so and
        // counts 0.
        rows.push_back({profile.id, profile.name, core::fs::display(*dir), is_folder(*dir), count_skills_in_dir(*dir)});
    }
    return rows;
}

}  // namespace vorn::store
