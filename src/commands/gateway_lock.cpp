#include "commands/gateway_lock.hpp"

#include <fstream>
#include <optional>

#include "core/fs/files.hpp"
#include "core/text/text.hpp"

namespace vorn::commands {

namespace {

// The lock of the folder when it is free; the refusal naming the holder's address when not.
core::Result<core::fs::FileLock> try_take(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / gateway_lock_file_name;
    auto taken = core::fs::FileLock::try_acquire(path);
    if (!taken) return core::fail(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    auto text = core::fs::read_file(path);
    std::string address(core::text::trim(text ? *text : std::string()));
    return core::fail(core::Error(std::string(gateway_folder_taken_text) +
                                  (address.empty() ? std::string("（正在启动）") : "：" + address) + "；请先停止它（" +
                                  config_dir.string() + "）"));
}

}  // namespace

bool gateway_folder_taken(const core::Error& error) { return error.message.starts_with(gateway_folder_taken_text); }

core::Result<GatewayFolderLock> GatewayFolderLock::take(const std::filesystem::path& config_dir) {
    auto taken = try_take(config_dir);
    if (!taken) return core::fail(std::move(taken.error()));
    GatewayFolderLock out;
    out.path_ = config_dir / gateway_lock_file_name;
    out.lock_ = std::move(*taken);
    out.note_address("");
    return out;
}

void GatewayFolderLock::note_address(const std::string& url) const {
    std::ofstream file(path_, std::ios::trunc);
    file << url << (url.empty() ? "" : "\n");
}

core::Status gateway_folder_free(const std::filesystem::path& config_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(config_dir / gateway_lock_file_name, ec)) return core::ok();
    auto taken = try_take(config_dir);
    if (!taken) return core::fail(std::move(taken.error()));
    return core::ok();
}

}  // namespace vorn::commands
