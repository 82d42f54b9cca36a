#pragma once
// The records of the skills store, each declared once with the record codec in the form its
// file or its answer has.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"

namespace vorn::store {

// One skill repository of repos.toml.
struct SkillRepo {
    std::string id;         // lower-cased "owner-repo"; the folder name in the cache
    std::string owner;
    std::string repo;
    std::string branch;
    std::string clone_url;  // may be empty in a hand-edited file
    std::int32_t weight = 0;
    bool enabled = false;
    std::optional<std::string> last_refresh_at;  // decimal Unix seconds of the last good sync
    std::optional<std::string> last_error;       // message of the last failed refresh

    bool operator==(const SkillRepo&) const = default;
};

// repos.toml.
struct RepoStore {
    std::vector<SkillRepo> repos;
    bool operator==(const RepoStore&) const = default;
};

// settings.toml; also the JSON of the settings commands.
struct StoreSettings {
    std::string editor_command;       // required when read
    std::string github_proxy_prefix;  // empty when absent
    bool operator==(const StoreSettings&) const = default;
};

// One entry of staged.json: a skill copied into the store's `skills` folder.
struct StagedSkillRecord {
    std::string name;
    std::string repo_id;
    std::string relative_path;  // '/'-separated, inside the repository
    std::string installed_at;   // decimal Unix seconds
    bool operator==(const StagedSkillRecord&) const = default;
};

// staged.json.
struct StagedMeta {
    std::map<std::string, StagedSkillRecord> skills;
    bool operator==(const StagedMeta&) const = default;
};

// One entry of mounted.json: where a staged skill has been copied for client agents.
struct MountedSkillRecord {
    std::optional<std::string> claude_folder;
    std::optional<std::string> codex_folder;
    std::optional<std::string> folder_name;  // older form of claude_folder, written with it
    std::optional<std::string> mounted_at;
    std::map<std::string, std::string> agents;        // agent id -> folder name in its skills folder
    std::map<std::string, std::string> custom_paths;  // target folder's canonical path -> folder name
    bool operator==(const MountedSkillRecord&) const = default;
};

// mounted.json.
struct MountedMeta {
    std::map<std::string, MountedSkillRecord> skills;
    bool operator==(const MountedMeta&) const = default;
};

// One catalogue entry; also the answer of installing and mounting a skill.
struct CatalogSkill {
    std::string id;
    std::string name;
    std::optional<std::string> description;  // written as null when absent
    std::string repo_id;
    std::string repo_label;
    std::string relative_path;
    bool staged = false;
    bool mounted = false;
    bool mounted_claude = false;
    bool mounted_codex = false;
    bool operator==(const CatalogSkill&) const = default;
};

// The answer of installing every skill of a git address.
struct GitInstallResult {
    std::string source;
    std::string branch;
    std::vector<std::string> installed;
    std::vector<std::string> skill_ids;
    std::string note;
    bool operator==(const GitInstallResult&) const = default;
};

// A repository address as the parser understood it.
struct ParsedRepoUrl {
    std::string clone_url;  // "https://{host}/{owner}/{repo}"
    std::string host;
    std::string owner;
    std::string repo;
    bool is_github = false;
    std::string label;  // "{owner}/{repo}"
    bool operator==(const ParsedRepoUrl&) const = default;
};

// A repository as the pages show it.
struct RepoView {
    std::string id;
    std::string owner;
    std::string repo;
    std::string branch;
    std::int32_t weight = 0;
    bool enabled = false;
    std::string clone_url;
    std::string label;
    std::optional<std::string> last_refresh_at;
    std::optional<std::string> last_error;
    std::uint64_t skill_count = 0;
    bool operator==(const RepoView&) const = default;
};

// The answer of fetching the preferred repositories ahead of time.
struct EnsurePreferredResult {
    bool warmed = false;
    bool skipped = false;
    std::string message;
    bool operator==(const EnsurePreferredResult&) const = default;
};

// The compact JSON answers of the settings, the git install and a skill record.
std::string store_settings_json(const StoreSettings& settings);
std::string skill_install_result_json(const GitInstallResult& result);
std::string skill_record_json(const CatalogSkill& skill);

}  // namespace vorn::store

namespace vorn::core::record {

template <>
struct Schema<store::SkillRepo> {
    using T = store::SkillRepo;
    static constexpr std::string_view name = "SkillRepo";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("owner", &T::owner).defaulted(),
        field("repo", &T::repo).defaulted(),
        field("branch", &T::branch),
        field("clone_url", &T::clone_url).defaulted(),
        field("weight", &T::weight).defaulted(),
        field("enabled", &T::enabled),
        field("last_refresh_at", &T::last_refresh_at).optional_tail().skip_none(),
        field("last_error", &T::last_error).optional_tail().skip_none()};
};

template <>
struct Schema<store::RepoStore> {
    using T = store::RepoStore;
    static constexpr std::string_view name = "RepoStore";
    static constexpr auto fields = std::tuple{field("repos", &T::repos)};
};

template <>
struct Schema<store::StoreSettings> {
    using T = store::StoreSettings;
    static constexpr std::string_view name = "StoreSettings";
    static constexpr auto fields = std::tuple{field("editor_command", &T::editor_command),
                                              field("github_proxy_prefix", &T::github_proxy_prefix).defaulted()};
};

template <>
struct Schema<store::StagedSkillRecord> {
    using T = store::StagedSkillRecord;
    static constexpr std::string_view name = "StagedSkillRecord";
    static constexpr auto fields = std::tuple{field("name", &T::name), field("repo_id", &T::repo_id),
                                              field("relative_path", &T::relative_path),
                                              field("installed_at", &T::installed_at)};
};

template <>
struct Schema<store::StagedMeta> {
    using T = store::StagedMeta;
    static constexpr std::string_view name = "StagedMeta";
    static constexpr auto fields = std::tuple{field("skills", &T::skills)};
};

template <>
struct Schema<store::MountedSkillRecord> {
    using T = store::MountedSkillRecord;
    static constexpr std::string_view name = "MountedSkillRecord";
    static constexpr auto fields = std::tuple{
        field("claude_folder", &T::claude_folder).optional_tail(),
        field("codex_folder", &T::codex_folder).optional_tail(),
        field("folder_name", &T::folder_name).optional_tail(),
        field("mounted_at", &T::mounted_at).optional_tail(),
        field("agents", &T::agents).defaulted(),
        field("custom_paths", &T::custom_paths).defaulted()};
};

template <>
struct Schema<store::MountedMeta> {
    using T = store::MountedMeta;
    static constexpr std::string_view name = "MountedMeta";
    static constexpr auto fields = std::tuple{field("skills", &T::skills)};
};

template <>
struct Schema<store::CatalogSkill> {
    using T = store::CatalogSkill;
    static constexpr std::string_view name = "CatalogSkill";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("description", &T::description).optional_tail(),
        field("repo_id", &T::repo_id),
        field("repo_label", &T::repo_label),
        field("relative_path", &T::relative_path),
        field("staged", &T::staged),
        field("mounted", &T::mounted),
        field("mounted_claude", &T::mounted_claude),
        field("mounted_codex", &T::mounted_codex)};
};

template <>
struct Schema<store::GitInstallResult> {
    using T = store::GitInstallResult;
    static constexpr std::string_view name = "GitInstallResult";
    static constexpr auto fields =
        std::tuple{field("source", &T::source), field("branch", &T::branch), field("installed", &T::installed),
                   field("skill_ids", &T::skill_ids), field("note", &T::note)};
};

template <>
struct Schema<store::ParsedRepoUrl> {
    using T = store::ParsedRepoUrl;
    static constexpr std::string_view name = "ParsedRepoUrl";
    static constexpr auto fields =
        std::tuple{field("clone_url", &T::clone_url), field("host", &T::host), field("owner", &T::owner),
                   field("repo", &T::repo), field("is_github", &T::is_github), field("label", &T::label)};
};

template <>
struct Schema<store::RepoView> {
    using T = store::RepoView;
    static constexpr std::string_view name = "RepoView";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("owner", &T::owner),
        field("repo", &T::repo),
        field("branch", &T::branch),
        field("weight", &T::weight),
        field("enabled", &T::enabled),
        field("clone_url", &T::clone_url),
        field("label", &T::label),
        field("last_refresh_at", &T::last_refresh_at).optional_tail(),
        field("last_error", &T::last_error).optional_tail(),
        field("skill_count", &T::skill_count)};
};

template <>
struct Schema<store::EnsurePreferredResult> {
    using T = store::EnsurePreferredResult;
    static constexpr std::string_view name = "EnsurePreferredResult";
    static constexpr auto fields = std::tuple{field("warmed", &T::warmed), field("skipped", &T::skipped),
                                              field("message", &T::message)};
};

}  // namespace vorn::core::record
