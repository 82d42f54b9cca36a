/*
 * Reads the marker file in a mounted folder and tells which skill the folder belongs to. Whatever
 * prevents reading an id counts as no marker, so callers treat such a folder as not ours.
 */
#include "store/mount_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/fs/files.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;

namespace {

// The first line of a small regular file (CR removed); nullopt when it is not one.
std::optional<std::string> first_line(const stdfs::path& p) {
    if (core::fs::kind_of(p).value_or(core::fs::Kind::Missing) != core::fs::Kind::File) return std::nullopt;
    // O_NOFOLLOW refuses a symlink put there after the kind was checked.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    // One read is enough for an id and its newline; text beyond 4096 bytes is ignored.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::string_view text(buf, static_cast<std::size_t>(n));
    auto nl = text.find('\n');
    if (nl != std::string_view::npos) text = text.substr(0, nl);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::optional<std::string> mount_marker_id(const stdfs::path& folder) {
    if (core::fs::kind_of(folder).value_or(core::fs::Kind::Missing) != core::fs::Kind::Folder) return std::nullopt;
    auto line = first_line(folder / std::string(mount_marker_name));
    // An empty first line names no skill, so it must not match an empty id.
    if (!line || line->empty()) return std::nullopt;
    return line;
}

bool carries_mount_marker(const stdfs::path& folder, std::string_view skill_id) {
    auto id = mount_marker_id(folder);
    return id && *id == skill_id;
}

}  // namespace vorn::store
