#pragma once
// The maintenance commands of the settings page: the configuration folder opened, the end of
// the log, the caches cleared, the overlay dragged.

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "core/record/record.hpp"
#include "core/result.hpp"

namespace vorn::commands {
class CommandRegistry;
}  // namespace vorn::commands

namespace vorn::app {

inline constexpr std::string_view maintenance_log_target = "vorn_lib::maintenance";
inline constexpr std::uint32_t max_log_lines = 500;

struct CacheClearResult {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
};

// Empties "store/cache" of the configuration folder (its direct entries; links are removed,
// never followed) and forgets the model registry's stored probe results (under
// `registry_lock`). `bytes` counts every entry found, also one whose removal failed. Blocking.
core::Result<CacheClearResult> clear_cache(const std::filesystem::path& config_dir, std::mutex& registry_lock);

// open_config_dir, read_logs, clear_cache, overlay_start_drag.
void register_maintenance_commands(commands::CommandRegistry& registry);

}  // namespace vorn::app

namespace vorn::core::record {

template <>
struct Schema<app::CacheClearResult> {
    using T = app::CacheClearResult;
    static constexpr std::string_view name = "CacheClearResult";
    static constexpr auto fields = std::tuple{field("items", &T::items), field("bytes", &T::bytes)};
};

}  // namespace vorn::core::record
