#pragma once
// One gateway per configuration folder: whatever serves a folder's gateway (`vorn-cli serve`,
// which the background gateway is too, and the desktop program's embedded gateway) holds the
// lock "gateway.lock" in it while the gateway runs, since two would write the same usage and
// key files. The file holds the running gateway's address, for the start that finds it taken.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/file_lock.hpp"
#include "core/result.hpp"

namespace vorn::commands {

inline constexpr std::string_view gateway_lock_file_name = "gateway.lock";
inline constexpr std::string_view gateway_folder_taken_text = "此配置目录已有 VORN 网关在运行";

// Whether `error` is the refusal of a folder whose gateway another program runs.
bool gateway_folder_taken(const core::Error& error);

class GatewayFolderLock {
public:
    // Takes the folder's lock without waiting. Held elsewhere: "此配置目录已有 VORN 网关在运行："
    // with the address the holder noted ("（正在启动）" before it noted one), "；请先停止它（"
    // the folder "）". Blocks on file work.
    static core::Result<GatewayFolderLock> take(const std::filesystem::path& config_dir);

    // Notes the running gateway's address (empty: none yet). Written in place: the lock is on
    // the open file, which must not be replaced.
    void note_address(const std::string& url) const;

private:
    std::filesystem::path path_;
    core::fs::FileLock lock_;
};

// Whether another holder has the folder's lock now: the error take gives, else nothing (the
// lock is let go at once).
core::Status gateway_folder_free(const std::filesystem::path& config_dir);

}  // namespace vorn::commands
