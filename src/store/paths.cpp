#include "store/paths.hpp"

#include "core/fs/files.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::store {

std::filesystem::path config_dir_of(const StorePaths& paths) { return paths.root.parent_path(); }

StorePaths store_paths(const std::filesystem::path& config_dir) {
    StorePaths p;
    p.root = config_dir / "store";
    p.skills_dir = p.root / "skills";
    p.cache_dir = p.root / "cache";
    p.repos_file = p.root / "repos.toml";
    p.settings_file = p.root / "settings.toml";
    p.staged_file = p.root / "staged.json";
    p.mounted_file = p.root / "mounted.json";
    return p;
}

core::Status ensure_store_folders(const StorePaths& paths) {
    if (auto made = core::fs::create_folders(paths.skills_dir); !made) return made;
    return core::fs::create_folders(paths.cache_dir);
}

core::Result<std::filesystem::path> claude_plugins_dir(const HomeResolver& home) {
    auto folder = home ? home() : core::os::home_dir();
    if (!folder) return core::fail("无法解析用户主目录");
    return *folder / ".claude" / "plugins";
}

std::filesystem::path store_locks_dir(const StorePaths& paths) { return paths.root / ".locks"; }

}  // namespace vorn::store
