#pragma once
// `config.toml`: found, loaded with its repairs, created with defaults on first start, and
// saved (atomically, owner-only, never over a file that could not be read, one writer at a
// time across processes).

#include <filesystem>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "core/os/config_paths.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::routing::settings {

struct ConfigLoad {
    AppConfig config;
    bool changed = false;  // what the repairs reported
};

struct LoadedConfig {
    AppConfig config;
    core::os::ConfigPaths paths;
};

// The repairs applied after every load and before every save: base URLs re-derived, an
// active provider chosen when none is set, the workspace rules normalised, legacy overlay
// sizes corrected. True only when the overlay correction changed something. The base URLs are
// logged only when `log` says so: once per load of the file, not at every save.
bool normalize_config(AppConfig& cfg, BaseUrlLog log = BaseUrlLog::Quiet);

// Reads and repairs one file. Errors: "无法读取配置文件 <path>" (cause: the system's error)
// or "配置文件格式错误：<file>" (cause: the reader's error with its line, column and source line).
core::Result<ConfigLoad> load_config(const std::filesystem::path& file);

// The start-up entry: loads `config.toml` (rewriting it only when the overlay correction or
// the free-channel upkeep changed something), or creates it from the defaults. A file that
// does not load is reported and left exactly as it is.
core::Result<LoadedConfig> load_or_create_config();
core::Result<LoadedConfig> load_or_create_config(const core::os::ConfigPaths& paths);

// The file lock every save of the file takes: "<configuration folder>/config.toml.lock".
std::filesystem::path config_lock_path(const core::os::ConfigPaths& paths);

// Writes the record to `config_file`, under the file lock (a whole
// record: a process holding a copy should save its change with save_config_change instead).
// An existing file that cannot be read as settings is first moved aside to
// "config.toml.corrupt-<time>".
core::Status save_config(const core::os::ConfigPaths& paths, const AppConfig& cfg);
// The same for a caller that holds the file lock.
core::Status save_config_locked(const core::os::ConfigPaths& paths, const AppConfig& cfg);

}  // namespace vorn::routing::settings
