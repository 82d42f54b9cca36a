#pragma once
// The skills page's details of one agent (a takeover profile): where its configuration and
// skills live, the skills and plug-ins found there, its main configuration file; correcting
// its paths; copying one of its skill folders into the store's library. Also the capability
// list of the known clients and the one reader of a plug-in folder.
//
// Everything here is blocking file work; the commands run it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "store/paths.hpp"
#include "store/skill_views.hpp"
#include "routing/clients/views.hpp"

namespace vorn::commands {
class CommandRegistry;
}

namespace vorn::store {

// The configuration-file view shows at most this many characters, and reads at most four
// bytes for each of them.
inline constexpr std::size_t config_preview_chars = 200'000;
inline constexpr std::size_t config_preview_read_limit = 4 * config_preview_chars;
inline constexpr std::string_view config_preview_truncated_note = "\n\n…（内容过长已截断）";

inline constexpr std::string_view imported_repo_id = "import";
inline constexpr std::string_view imported_repo_label = "从客户端入库";
inline constexpr std::string_view imported_id_prefix = "imported__";

// The details of one agent; the first ten keys are also the agent's path information.
struct AgentAdvanced {
    std::string profile_id;
    std::string profile_name;
    std::optional<std::string> settings_root;
    bool settings_root_exists = false;
    std::optional<std::string> skills_dir;
    bool skills_dir_exists = false;
    std::vector<std::string> skills_dirs;
    std::string skill_dirs_text;
    std::optional<std::string> plugins_dir;
    bool plugins_dir_exists = false;
    std::vector<SkillFolderEntry> skills;
    std::vector<PluginEntry> plugins;
    FilePreview config;
    bool operator==(const AgentAdvanced&) const = default;
};

// One record per known client, in table order.
std::vector<routing::ConfigTarget> list_agent_capabilities();

// What a plug-in folder that exists but cannot be listed gives.
enum class UnlistableFolder { Empty, Error };

// The plug-ins in `folder`: its sub-folders (links followed) whose names do not start with
// ".", each with the string "name" of its package.json as `source`, sorted by name bytes.
// A folder that does not exist has none; one that cannot be listed has none, or fails with
// the system's text.
core::Result<std::vector<PluginEntry>> read_plugin_folder(const std::filesystem::path& folder,
                                                          UnlistableFolder unlistable);

// The configuration-file view over `candidates` (sorted by path text, duplicates dropped):
// the first regular file, at most `config_preview_read_limit` bytes of it read.
FilePreview config_file_preview(std::vector<std::filesystem::path> candidates);

// The details of the profile with this id. Error: "未找到 Agent：{id}".
core::Result<AgentAdvanced> agent_advanced_view(const StorePaths& paths, const std::filesystem::path& config_dir,
                                                std::string_view profile_id);

// Checks the typed configuration folder and skill folders, then stores the profile with them
// as a custom profile. A failure stores nothing.
core::Status save_agent_advanced_paths(const std::filesystem::path& config_dir, std::string_view profile_id,
                                       std::optional<std::string_view> settings_folder,
                                       std::optional<std::string_view> skill_dirs_text);

// Copies a client's skill folder into the library as "imported__<slug>" and records it.
core::Result<SkillView> import_client_skill(const StorePaths& paths, std::string_view source,
                                            const core::time::Clock& clock = core::time::system_clock());

// `list_agent_capabilities`.
void register_agent_detail_commands(commands::CommandRegistry& registry);

}  // namespace vorn::store

namespace vorn::core::record {

template <>
struct Schema<store::AgentAdvanced> {
    using T = store::AgentAdvanced;
    static constexpr std::string_view name = "AgentAdvanced";
    static constexpr auto fields = std::tuple{field("profile_id", &T::profile_id),
                                              field("profile_name", &T::profile_name),
                                              field("settings_root", &T::settings_root).optional(),
                                              field("settings_root_exists", &T::settings_root_exists),
                                              field("skills_dir", &T::skills_dir).optional(),
                                              field("skills_dir_exists", &T::skills_dir_exists),
                                              field("skills_dirs", &T::skills_dirs),
                                              field("skill_dirs_text", &T::skill_dirs_text),
                                              field("plugins_dir", &T::plugins_dir).optional(),
                                              field("plugins_dir_exists", &T::plugins_dir_exists),
                                              field("skills", &T::skills),
                                              field("plugins", &T::plugins),
                                              field("config", &T::config)};
};

}  // namespace vorn::core::record
