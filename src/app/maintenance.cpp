#include "app/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "commands/registry.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/log/files.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "routing/stores/model_registry_store.hpp"
#include "store/paths.hpp"
#include "core/os/open.hpp"

namespace vorn::app {

using namespace vorn::commands;

namespace {

namespace stdfs = std::filesystem;

// The bytes an entry holds, links never followed into: a folder sums what lies below it, a
// link to a regular file counts that file, any other link or unreadable entry 0.
std::uint64_t measure(const stdfs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return 0;
        return static_cast<std::uint64_t>(target.st_size);
    }
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    for (const auto& entry : core::fs::folder_entries(path)) total += measure(entry);
    return total;
}

bool is_real_folder(const stdfs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

asio::awaitable<core::Status> open_config_dir(CommandCall call) {
    AppRuntime& rt = call.runtime;
    auto opened = co_await rt.runtime().run_blocking([&] { return core::os::open_in_explorer(rt.config_dir); });
    if (!opened) co_return core::fail(opened.error().message);
    co_return core::ok();
}

asio::awaitable<core::Result<std::vector<std::string>>> read_logs(CommandCall call, std::uint64_t lines) {
    AppRuntime& rt = call.runtime;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(lines, max_log_lines));
    auto tail = co_await rt.runtime().run_blocking([&] { return core::log::read_log_tail(rt.log_file, count); });
    if (!tail) co_return core::fail(tail.error().message);
    co_return std::move(*tail);
}

asio::awaitable<core::Result<CacheClearResult>> clear_cache_command(CommandCall call) {
    AppRuntime& rt = call.runtime;
    auto cleared = co_await rt.runtime().run_blocking(
        [&] { return clear_cache(rt.config_dir, rt.shared->list_locks.model_registry); });
    if (!cleared) co_return core::fail(cleared.error().message);
    co_return *cleared;
}

asio::awaitable<core::Status> overlay_start_drag(CommandCall call) {
    if (!call.host) co_return core::fail("悬浮窗不存在");
    if (auto started = call.host->start_overlay_drag(); !started) co_return core::fail(started.error().message);
    co_return core::ok();
}

}  // namespace

core::Result<CacheClearResult> clear_cache(const stdfs::path& config_dir, std::mutex& registry_lock) {
    CacheClearResult result;
    const stdfs::path cache = store::store_paths(config_dir).cache_dir;
    if (is_real_folder(cache)) {
        if (::access(cache.c_str(), R_OK | X_OK) != 0)
            return core::fail(core::fs::os_error(errno).wrap(core::fs::file_message(core::fs::FileMessage::ReadCacheDir, cache)));
        for (const auto& entry : core::fs::folder_entries(cache)) {
            result.bytes += measure(entry);
            core::Status removed = is_real_folder(entry) ? core::fs::remove_folder(entry) : core::fs::remove_file(entry);
            if (removed) {
                ++result.items;
            } else {
                core::log::warn(maintenance_log_target, "删除缓存条目失败",
                                {{"path", core::fs::display(entry)}, {"error", removed.error().message}});
            }
        }
        if (auto made = core::fs::create_folders(cache); !made)
            return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::RecreateCacheDir, cache)));
    }

    std::lock_guard lock(registry_lock);
    routing::ModelRegistryFile registry = routing::load_model_registry(config_dir);
    std::uint64_t forgotten = 0;
    for (auto& entry : registry.entries) {
        if (!entry.last_probe) continue;
        entry.last_probe.reset();
        ++forgotten;
    }
    if (forgotten > 0) {
        if (auto saved = routing::save_model_registry(config_dir, registry); !saved) return core::fail(saved.error());
        result.items += forgotten;
    }
    return result;
}

void register_maintenance_commands(CommandRegistry& registry) {
    registry.add_desktop("open_config_dir", &open_config_dir).desktop_own();
    registry.add("read_logs", &read_logs, arg<std::uint64_t>("lines")).web({web::W(web::Type::Count, "lines")}).desktop_own();
    registry.add("clear_cache", &clear_cache_command).web().desktop_own();
    registry.add_desktop("overlay_start_drag", &overlay_start_drag).desktop("allow-overlay-commands");
}

}  // namespace vorn::app
