#pragma once
// The release data and package steps of the updater: versions, digests, the asset for this
// platform, checked file names, the staging path, the release page and the user's proxy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/update.hpp"

namespace vorn::desktop::update {

// The tag trimmed, every leading lower-case "v" removed ("V2.0.0" stays).
std::string latest_version_of(std::string_view tag);

// (major, minor, patch): trimmed, leading "v" then "V" characters dropped, split at "."; each
// the leading ASCII digits of its part, 0 when missing, empty or too large.
using VersionTriple = std::array<std::uint64_t, 3>;
VersionTriple parse_version_triple(std::string_view version);
// Whether `latest` is greater than `current`, compared as triples.
bool version_is_newer(std::string_view latest, std::string_view current);

// The digest as lower-case hexadecimal: the text after "sha256:" lower-cased, or a bare text
// of 64 hexadecimal digits lower-cased; else none. Trimmed first; 6 characters or fewer: none.
std::optional<std::string> normalize_asset_digest(const std::optional<std::string>& digest);

// The trimmed value when it is 1 to 128 bytes of ASCII letters, digits and "+-._", one path
// component, without "..", not beginning or ending with "."; else "{label}不合法，已拒绝：{value}"
// with the value as passed, double-quoted with escapes.
core::Result<std::string> validate_update_component(std::string_view value, std::string_view label);

// The first asset whose lower-cased name holds the platform text and ends ".tar.gz"; else the
// first such ".zip"; else none. An installer is never chosen.
std::optional<routing::GhAsset> pick_update_asset(const std::vector<routing::GhAsset>& assets);

// Where the package `file_name` is stored in `folder`: the name checked, the folder created
// and made canonical (the system's error under "无法解析 {folder}"), the result directly inside
// it ("更新包路径越出暂存目录，已拒绝") and not a symbolic link ("更新包目标是符号链接，已拒绝").
// Blocking.
core::Result<std::filesystem::path> staged_update_path(const std::filesystem::path& folder, std::string_view file_name);

// Opens `url` (trimmed; absent or empty: `release_page`) with `xdg-open`, the address its one
// argument, when it is a plain "http(s)://" address of at most 2048 bytes without white space,
// control characters or any of "%&'();<>\^`|; else "链接不合法，已拒绝打开：{url}" quoted as
// above.
core::Status open_release_page(const std::optional<std::string>& url, std::string_view release_page);

// The store settings' `github_proxy_prefix` for a configuration folder (the store's loader,
// which writes the default settings when there are none); empty on any failure. Blocking.
std::string read_store_proxy_prefix(const std::filesystem::path& config_dir);

}  // namespace vorn::desktop::update
