#include "store/our_folders.hpp"

#include <string>
#include <system_error>

#include "core/fs/files.hpp"
#include "store/cli_skill.hpp"
#include "store/created_folders.hpp"
#include "store/mount_marker.hpp"

namespace vorn::store {

namespace fs = core::fs;
namespace stdfs = std::filesystem;

namespace {

bool is_folder(const stdfs::path& p) { return fs::kind_of(p).value_or(fs::Kind::Other) == fs::Kind::Folder; }

}  // namespace

bool holds_only_ours(const stdfs::path& folder) {
    for (const auto& entry : fs::folder_entries(folder)) {
        if (is_our_cli_skill(entry)) continue;
        if (is_folder(entry) && fs::kind_of(entry / std::string(mount_marker_name)).value_or(fs::Kind::Missing) == fs::Kind::File)
            continue;
        if (is_folder(entry) && created_by_us(entry) && holds_only_ours(entry)) continue;
        return false;
    }
    return true;
}

bool counts_as_client_folder(const stdfs::path& folder) {
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec)) return false;
    return !(created_by_us(folder) && holds_only_ours(folder));
}

}  // namespace vorn::store
