#include "commands/gateway_lock.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "routing/records/list_ops.hpp"

namespace vorn::commands {

namespace {

std::optional<GatewayRecord> parse_record(std::string_view text) {
    auto value = core::json::parse(core::text::trim(text));
    if (!value || !value->is_object()) return std::nullopt;
    GatewayRecord r;
    if (const auto* host = value->get_string("host")) r.host = *host;
    if (const auto* token = value->get_string("token")) r.token = *token;
    const auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* m = value->find(key);
        return m ? m->as_i64() : std::nullopt;
    };
    auto port = number("port");
    auto pid = number("pid");
    if (!port || *port < 0 || *port > 65535 || !pid || *pid <= 0 || r.token.empty()) return std::nullopt;
    r.port = static_cast<std::uint16_t>(*port);
    r.pid = static_cast<pid_t>(*pid);
    r.started_ms = number("started_ms").value_or(0);
    return r;
}

// The lock of the folder when it is free; the refusal naming the holder's address when not.
core::Result<core::fs::FileLock> try_take(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / gateway_lock_file_name;
    auto taken = core::fs::FileLock::try_acquire(path);
    if (!taken) return core::fail(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    auto record = read_gateway_record(config_dir);
    const std::string address = record ? record->url() : std::string();
    return core::fail(core::Error(std::string(gateway_folder_taken_text) +
                                  (address.empty() ? std::string("（正在启动）") : "：" + address) + "；请先停止它（" +
                                  config_dir.string() + "）"));
}

}  // namespace

bool gateway_folder_taken(const core::Error& error) { return error.message.starts_with(gateway_folder_taken_text); }

std::string GatewayRecord::url() const {
    if (port == 0) return {};
    return "http://" + routing::url_host_literal(host) + ":" + std::to_string(port);
}

GatewayFolderLock::GatewayFolderLock(GatewayFolderLock&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)), record_(std::move(other.record_)) {
    other.path_.clear();
}

GatewayFolderLock& GatewayFolderLock::operator=(GatewayFolderLock&& other) noexcept {
    if (this != &other) {
        let_go();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_ = std::move(other.lock_);
        record_ = std::move(other.record_);
    }
    return *this;
}

GatewayFolderLock::~GatewayFolderLock() { let_go(); }

void GatewayFolderLock::let_go() {
    if (path_.empty() || !lock_.held()) return;
    std::ofstream(path_, std::ios::trunc);
    lock_.release();
}

core::Result<GatewayFolderLock> GatewayFolderLock::take(const std::filesystem::path& config_dir) {
    auto taken = try_take(config_dir);
    if (!taken) return core::fail(std::move(taken.error()));
    GatewayFolderLock out;
    out.path_ = config_dir / gateway_lock_file_name;
    out.lock_ = std::move(*taken);
    out.record_.pid = ::getpid();
    out.record_.token = core::crypto::random_hex(64);
    out.record_.started_ms = core::time::now_ms();
    out.write();
    return out;
}

void GatewayFolderLock::note_address(std::string_view client_host, std::uint16_t port) const {
    record_.host = std::string(client_host);
    record_.port = port;
    write();
}

void GatewayFolderLock::write() const {
    core::json::Value v = core::json::Value::object();
    v.set("host", record_.host);
    v.set("port", record_.port);
    v.set("pid", static_cast<std::int64_t>(record_.pid));
    v.set("started_ms", record_.started_ms);
    v.set("token", record_.token);
    // In place (the file was made owner-only when the lock was taken).
    std::ofstream file(path_, std::ios::trunc);
    file << core::json::write(v) << "\n";
}

std::optional<GatewayRecord> read_gateway_record(const std::filesystem::path& config_dir) {
    auto text = core::fs::read_file(config_dir / gateway_lock_file_name);
    if (!text) return std::nullopt;
    return parse_record(*text);
}

core::Status gateway_folder_free(const std::filesystem::path& config_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(config_dir / gateway_lock_file_name, ec)) return core::ok();
    auto taken = try_take(config_dir);
    if (!taken) return core::fail(std::move(taken.error()));
    return core::ok();
}

}  // namespace vorn::commands
