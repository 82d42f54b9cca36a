#pragma once
// One gateway per configuration folder: whatever serves a folder's gateway (`vorn-cli serve`,
// which the background gateway is too, and the desktop program's embedded gateway) holds the
// lock "gateway.lock" in it while the gateway runs, since two would write the same usage and
// key files. The file (owner-only) is the one record of where that gateway listens: its host,
// port, process, start time and a token made at each start, with which the gateway proves on
// its health route that it is this folder's (`gateway::gateway_proof`).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/file_lock.hpp"
#include "core/result.hpp"

namespace vorn::commands {

inline constexpr std::string_view gateway_lock_file_name = "gateway.lock";
inline constexpr std::string_view gateway_folder_taken_text = "此配置目录已有 VORN 网关在运行";

// Whether `error` is the refusal of a folder whose gateway another program runs.
bool gateway_folder_taken(const core::Error& error);

// What the lock file records of the running gateway. A port of 0: it is starting.
struct GatewayRecord {
    std::string host;  // the host the clients use ("127.0.0.1" for an all-interfaces bind)
    std::uint16_t port = 0;
    pid_t pid = 0;
    std::string token;
    std::int64_t started_ms = 0;  // since the Unix epoch

    // "http://host:port" (an IPv6 host in brackets); empty while starting.
    [[nodiscard]] std::string url() const;
};

class GatewayFolderLock {
public:
    GatewayFolderLock() = default;
    GatewayFolderLock(GatewayFolderLock&& other) noexcept;
    GatewayFolderLock& operator=(GatewayFolderLock&& other) noexcept;
    GatewayFolderLock(const GatewayFolderLock&) = delete;
    GatewayFolderLock& operator=(const GatewayFolderLock&) = delete;
    // Empties the record before the lock goes: a reader never finds a gone gateway's address.
    ~GatewayFolderLock();

    // Takes the folder's lock without waiting, with a new token and this process noted (no
    // address yet). Held elsewhere: "此配置目录已有 VORN 网关在运行：" with the address the holder
    // noted ("（正在启动）" before it noted one), "；请先停止它（" the folder "）". Blocks on file work.
    static core::Result<GatewayFolderLock> take(const std::filesystem::path& config_dir);

    // Notes where the gateway listens (port 0: none yet). Written in place: the lock is on the
    // open file, which must not be replaced.
    void note_address(std::string_view client_host, std::uint16_t port) const;

    [[nodiscard]] const std::string& token() const { return record_.token; }
    [[nodiscard]] const GatewayRecord& record() const { return record_; }

private:
    void write() const;
    void let_go();

    std::filesystem::path path_;
    core::fs::FileLock lock_;
    mutable GatewayRecord record_;
};

// The record of the folder's lock file as it stands: nothing when there is none, it is empty
// or it is not a record (a gone gateway's file, an older build's). Whether its gateway still
// answers is for the proof to show. Blocks on file work.
std::optional<GatewayRecord> read_gateway_record(const std::filesystem::path& config_dir);

// Whether another holder has the folder's lock now: the error take gives, else nothing (the
// lock is let go at once).
core::Status gateway_folder_free(const std::filesystem::path& config_dir);

}  // namespace vorn::commands
