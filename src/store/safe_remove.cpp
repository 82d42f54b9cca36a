/*
 * Deletes one named entry directly below a root folder, checking the name before touching the disk
 * and treating an absent root or entry as success.
 */
#include "store/safe_remove.hpp"

#include "core/fs/files.hpp"
#include "routing/stores/folder_copy.hpp"

namespace vorn::store {

core::Status remove_below(const std::filesystem::path& root, std::string_view name, std::string_view label) {
    auto checked = routing::check_path_segment(name, label);
    if (!checked) return core::fail(std::move(checked.error()));
    auto root_kind = core::fs::kind_of(root);
    if (!root_kind) return core::fail(std::move(root_kind.error()));
    // Tested before canonical(), which reports an error for a path that does not exist.
    if (*root_kind == core::fs::Kind::Missing) return core::ok();
    std::error_code ec;
    auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec) return core::fail(core::fs::os_error(ec.value()));
    // Only the root is resolved; resolving the joined path would turn a link into its target.
    const auto target = canonical_root / std::string(name);
    auto kind = core::fs::kind_of(target);
    if (!kind) return core::fail(std::move(kind.error()));
    switch (*kind) {
        case core::fs::Kind::Missing: return core::ok();
        case core::fs::Kind::Folder: return core::fs::remove_folder(target);
        default: return core::fs::remove_file(target);
    }
}

}  // namespace vorn::store
