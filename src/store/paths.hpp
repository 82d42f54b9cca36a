#pragma once
// Where the skills store keeps its files, and the folders every save makes sure of.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.hpp"

namespace vorn::store {

// The store's layout below the configuration folder. Built afresh for every operation.
struct StorePaths {
    std::filesystem::path root;           // <config>/store
    std::filesystem::path skills_dir;     // root/skills: staged skills, one folder per skill id
    std::filesystem::path cache_dir;      // root/cache: repository checkouts, one folder per repository id
    std::filesystem::path repos_file;     // root/repos.toml
    std::filesystem::path settings_file;  // root/settings.toml
    std::filesystem::path staged_file;    // root/staged.json
    std::filesystem::path mounted_file;   // root/mounted.json

    bool operator==(const StorePaths&) const = default;
};

// The layout for a configuration folder. Creates nothing, never fails.
StorePaths store_paths(const std::filesystem::path& config_dir);

// The configuration folder the layout lies below.
std::filesystem::path config_dir_of(const StorePaths& paths);

// Creates the skills folder, then the cache folder, each with its missing parents; the first
// failure is returned (the system's error).
core::Status ensure_store_folders(const StorePaths& paths);

// Where Claude Code keeps its plug-ins: "<home>/.claude/plugins". The home folder comes from
// `home` (the program's one lookup when empty); none: "无法解析用户主目录".
using HomeResolver = std::function<std::optional<std::filesystem::path>()>;
core::Result<std::filesystem::path> claude_plugins_dir(const HomeResolver& home = {});

// root/.locks: the store's lock files.
std::filesystem::path store_locks_dir(const StorePaths& paths);

}  // namespace vorn::store
