#pragma once
// The records the skills pages are answered with: the local library's skills with where they
// are mounted, the skills folder of each agent, the skill folders of a client's own skills
// folder, a preview of a client's configuration file, and an installed plug-in.
//
// Every key is always written, in declared order: an absent text as null, an empty list as [].
// The windows get compact JSON text, the web interface a JSON value with the same keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"

namespace vorn::store {

// An agent a skill is mounted into.
struct MountedAgent {
    std::string id;    // the profile id
    std::string name;  // the profile name
    bool operator==(const MountedAgent&) const = default;
};

// One skill of the local library.
struct SkillView {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string repo_id;
    std::string repo_label;
    std::string relative_path;
    std::vector<MountedAgent> mounted_agents;
    std::vector<std::string> mounted_paths;  // custom target folders, sorted
    bool is_local = false;
    std::vector<std::string> triggers;
    std::vector<std::string> suggestions;
    bool operator==(const SkillView&) const = default;
};

// The skills folder of one agent (a row of the agent list of the skills page).
struct SkillAgent {
    std::string id;
    std::string name;
    std::string skills_dir;
    bool detected = false;
    std::uint64_t skills_count = 0;
    bool operator==(const SkillAgent&) const = default;
};

// One skill folder found in a client's own skills folder.
struct SkillFolderEntry {
    std::string folder;
    std::string name;
    std::optional<std::string> description;
    std::string path;
    std::optional<std::string> vorn_mark;
    std::optional<std::string> vorn_skill_id;
    bool in_library = false;
    bool operator==(const SkillFolderEntry&) const = default;
};

// A preview of one client configuration file.
struct FilePreview {
    std::optional<std::string> path;
    bool exists = false;
    std::optional<std::string> content;
    bool truncated = false;
    std::optional<std::string> error;
    std::vector<std::string> candidates;
    bool operator==(const FilePreview&) const = default;
};

// One installed plug-in of a client.
struct PluginEntry {
    std::string name;                   // the plug-in's folder name
    std::string path;                   // the folder, as displayed
    std::optional<std::string> source;  // "name" of its package.json, when it has one
    bool operator==(const PluginEntry&) const = default;
};

// The compact JSON text of a record (the windows' form).
template <class T>
std::string view_json(const T& record) {
    return core::record::write_json(record);
}
// The JSON value of a record (the web interface's form).
template <class T>
core::json::Value view_value(const T& record) {
    return core::record::to_value(record);
}

}  // namespace vorn::store

namespace vorn::core::record {

template <>
struct Schema<store::MountedAgent> {
    using T = store::MountedAgent;
    static constexpr std::string_view name = "MountedAgent";
    static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name)};
};

template <>
struct Schema<store::SkillView> {
    using T = store::SkillView;
    static constexpr std::string_view name = "SkillView";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("description", &T::description).optional_tail(),
        field("repo_id", &T::repo_id),
        field("repo_label", &T::repo_label),
        field("relative_path", &T::relative_path),
        field("mounted_agents", &T::mounted_agents),
        field("mounted_paths", &T::mounted_paths),
        field("is_local", &T::is_local),
        field("triggers", &T::triggers),
        field("suggestions", &T::suggestions)};
};

template <>
struct Schema<store::SkillAgent> {
    using T = store::SkillAgent;
    static constexpr std::string_view name = "SkillAgent";
    static constexpr auto fields =
        std::tuple{field("id", &T::id), field("name", &T::name), field("skills_dir", &T::skills_dir),
                   field("detected", &T::detected), field("skills_count", &T::skills_count)};
};

template <>
struct Schema<store::SkillFolderEntry> {
    using T = store::SkillFolderEntry;
    static constexpr std::string_view name = "SkillFolderEntry";
    static constexpr auto fields = std::tuple{field("folder", &T::folder),
                                              field("name", &T::name),
                                              field("description", &T::description).optional_tail(),
                                              field("path", &T::path),
                                              field("vorn_mark", &T::vorn_mark).optional_tail(),
                                              field("vorn_skill_id", &T::vorn_skill_id).optional_tail(),
                                              field("in_library", &T::in_library)};
};

template <>
struct Schema<store::FilePreview> {
    using T = store::FilePreview;
    static constexpr std::string_view name = "FilePreview";
    static constexpr auto fields = std::tuple{field("path", &T::path).optional_tail(),
                                              field("exists", &T::exists),
                                              field("content", &T::content).optional_tail(),
                                              field("truncated", &T::truncated),
                                              field("error", &T::error).optional_tail(),
                                              field("candidates", &T::candidates)};
};

template <>
struct Schema<store::PluginEntry> {
    using T = store::PluginEntry;
    static constexpr std::string_view name = "PluginEntry";
    static constexpr auto fields =
        std::tuple{field("name", &T::name), field("path", &T::path), field("source", &T::source).optional_tail()};
};

}  // namespace vorn::core::record
