#pragma once
// Unpacking a portable update archive (tar.gz, zip: whatever libarchive reads) with a guard on
// every entry, and putting the unpacked folder in place only when it is whole.
//
// Entries allowed: relative paths without ".." components, regular files, folders, and
// symbolic links whose target resolves inside the folder. An absolute path, an escaping link,
// a hard link, a device, a FIFO or a socket refuses the whole archive. Set-user-id,
// set-group-id and sticky bits are dropped; at most `max_bytes` are unpacked.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace vorn::desktop::update {

struct UnpackLimits {
    std::uint64_t max_bytes = 1ull << 30;  // 1 GiB
};

// Unpacks `archive` into `dest` (a fresh folder that must not exist yet). A refusal or a read
// failure is "解压失败：{cause}", the cause naming the entry ("归档条目的路径不安全：\"../x\"",
// "符号链接指向解压目录之外：…", "解压内容超过上限 1024 MiB：…") or libarchive's text; the caller
// removes the folder. Blocking.
core::Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

// Unpacks the package into "extracted.tmp" beside it, then puts that in place of "extracted"
// (an earlier copy is removed only after the new one is whole). A refusal leaves "extracted"
// as it was and no temporary folder. One call runs at a time. Returns the folder "extracted".
// Blocking.
core::Result<std::filesystem::path> unpack_beside(const std::filesystem::path& package, const UnpackLimits& limits = {});

struct PackageRun {
    std::string message;
    bool will_exit = false;
};

// Runs a stored package: an ".exe" (any case) is refused ("此平台通过便携包更新，不运行安装程序");
// an archive is unpacked beside it and its folder opened with `xdg-open`. Blocking.
core::Result<PackageRun> run_update_package(const std::filesystem::path& package, const UnpackLimits& limits = {});

}  // namespace vorn::desktop::update
