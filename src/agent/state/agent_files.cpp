#include "agent/state/agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"

namespace vorn::agent {

namespace fs = std::filesystem;

core::Status ensure_private_folder(const fs::path& folder) {
    auto kind = core::fs::kind_of(folder);
    if (!kind) return core::fail(kind.error());
    if (*kind == core::fs::Kind::Folder) return core::ok();
    if (*kind == core::fs::Kind::Symlink) return core::fs::create_folders(folder);  // used as it points
    if (folder.has_parent_path())
        if (auto made = core::fs::create_folders(folder.parent_path()); !made) return made;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::fs::os_error(errno));
    return core::ok();
}

core::Status write_agent_file(const fs::path& target, std::string_view bytes, FileCheck readable, bool private_folder) {
    const fs::path folder = target.parent_path();
    if (!folder.empty()) {
        auto made = private_folder ? ensure_private_folder(folder) : core::fs::create_folders(folder);
        if (!made) return made;
    }
    core::fs::remove_stale_temps(folder.empty() ? fs::path(".") : folder, target.filename().native());

    auto kind = core::fs::kind_of(target);
    if (kind && *kind == core::fs::Kind::File) {
        auto current = core::fs::read_text(target);
        if (!current || !readable(*current)) {
            auto aside = core::fs::move_aside_corrupt(target);
            if (!aside) return core::fail(aside.error());
            core::log::warn("vorn_lib::agent", "无法读取的智能体文件已另存", {{"path", core::fs::display(*aside)}});
        }
    }
    core::fs::ReplaceOptions options;
    options.secret = true;
    return core::fs::write_atomic(target, bytes, options);
}

}  // namespace vorn::agent
