#include "routing/settings/config_file.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::routing::settings {

namespace stdfs = std::filesystem;
namespace fs = core::fs;
namespace log = core::log;

namespace {

constexpr std::string_view log_target = "vorn_lib::config";
constexpr std::string_view backup_suffix = ".backup";

std::string backup_prefix(const stdfs::path& file) { return file.filename().string() + ".vorn-"; }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Creates the folder (owner-only when we make it: it holds keys). An empty path is the
// current folder.
core::Status create_folder(const stdfs::path& dir) {
    if (dir.empty()) return core::ok();
    auto kind = fs::kind_of(dir);
    if (kind && *kind == fs::Kind::Folder) return core::ok();
    if (auto made = fs::create_folders(dir); !made) return made;
    std::error_code ec;
    stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
    return core::ok();
}

core::Error unreadable(const stdfs::path& file, core::Error why) {
    return std::move(why).wrap(fs::file_message(fs::FileMessage::ReadConfig, file));
}

// A file that does not read is named: "配置文件格式错误：<file>".
core::Result<ConfigLoad> parse_and_repair(std::string_view text, const stdfs::path& file) {
    auto parsed = read_app_config(text);
    if (!parsed) return core::fail(std::move(parsed.error()).wrap("配置文件格式错误：" + fs::display(file)));
    ConfigLoad out{std::move(*parsed), false};
    out.changed = normalize_config(out.config, BaseUrlLog::Tell);
    return out;
}

// True when something is at `path` that cannot be used as settings.
bool unusable(const stdfs::path& path) {
    auto text = fs::read_file_if_exists(path);
    if (!text) return true;
    if (!*text) return false;
    return !core::text::is_valid_utf8(**text) || !read_app_config(**text);
}

// Whether the file at `path` is a regular file that holds the same TOML document as `text`:
// the same bytes, or the same keys with the same values whatever the order, comments or layout.
// A file with legacy keys or a value the repairs correct differs, and is written.
bool holds_document(const stdfs::path& path, const std::string& text) {
    auto kind = fs::kind_of(path);
    if (!kind || *kind != fs::Kind::File) return false;
    auto current = fs::read_text(path);
    if (!current) return false;
    if (*current == text) return true;
    try {
        return toml::parse(*current) == toml::parse(text);
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

bool normalize_config(AppConfig& cfg, BaseUrlLog log) {
    for (auto& p : cfg.providers) p.base_url = normalize_base_url(p.base_url, p.protocol, p.auto_adapt_base_url, log);
    if (!cfg.active_provider_id) {
        for (const auto& p : cfg.providers) {
            if (p.enabled) {
                cfg.active_provider_id = p.id;
                break;
            }
        }
    }
    normalize_workspace_rules(cfg.workspace_rules);
    return migrate_overlay_size(cfg.overlay);
}

core::Result<ConfigLoad> load_config(const stdfs::path& file) {
    auto text = fs::read_text(file);
    if (!text) return core::fail(unreadable(file, std::move(text.error())));
    return parse_and_repair(*text, file);
}

core::Result<LoadedConfig> load_or_create_config() {
    auto paths = core::os::config_paths();
    if (!paths) return core::fail(std::move(paths.error()));
    return load_or_create_config(*paths);
}

core::Result<LoadedConfig> load_or_create_config(const core::os::ConfigPaths& paths) {
    if (auto made = create_folder(paths.config_dir); !made)
        return core::fail(std::move(made.error()).wrap(fs::file_message(fs::FileMessage::CreateConfigDir, paths.config_dir)));
    // What killed saves left behind: their temps, and their backups (older than the file itself,
    // so never brought back).
    const stdfs::path folder = paths.config_dir.empty() ? stdfs::path(".") : paths.config_dir;
    fs::remove_stale_temps(folder, paths.config_file.filename().string());
    fs::remove_stale_backups(folder, paths.config_file.filename().string());

    // The file itself, or (when it is missing while a save of another program holds a backup)
    // the newest backup still held.
    auto found = fs::read_with_backup_fallback(paths.config_file, backup_prefix(paths.config_file), backup_suffix);
    if (!found) return core::fail(unreadable(paths.config_file, std::move(found.error())));

    if (*found) {
        const fs::Loaded& loaded_file = **found;
        bool from_backup = loaded_file.from != paths.config_file;
        if (!core::text::is_valid_utf8(loaded_file.bytes))
            return core::fail(unreadable(loaded_file.from, core::Error("stream did not contain valid UTF-8")));
        auto loaded = parse_and_repair(loaded_file.bytes, loaded_file.from);
        if (!loaded) return core::fail(std::move(loaded.error()));
        bool upkeep = ensure_free_channel(loaded->config);
        normalize_config(loaded->config);
        if (from_backup) {
            log::warn(log_target, "config.toml was missing; loaded from its backup",
                      {{"path", fs::display(loaded_file.from)}, {"target", fs::display(paths.config_file)}});
        }
        if (loaded->changed || upkeep || from_backup) {
            if (auto saved = save_config(paths, loaded->config); !saved) {
                log::warn(log_target, "failed to save the repaired config.toml",
                          {{"error", saved.error().chain()}, {"path", fs::display(paths.config_file)}});
            } else if (from_backup) {
                fs::remove_file(loaded_file.from);
            }
        }
        return LoadedConfig{std::move(loaded->config), paths};
    }

    AppConfig cfg = AppConfig::defaults();
    auto base_url = env_text("VORN_DEFAULT_BASE_URL");
    auto api_key = env_text("VORN_DEFAULT_API_KEY");
    auto model = env_text("VORN_DEFAULT_MODEL");
    if (base_url && api_key && model) {
        ProviderConfig p = new_provider_record("默认模型", "OpenAI Compatible", *base_url, *api_key, *model);
        cfg.active_provider_id = p.id;
        cfg.providers.push_back(std::move(p));
    }
    ensure_free_channel(cfg);
    normalize_config(cfg);
    if (auto saved = save_config(paths, cfg); !saved) return core::fail(std::move(saved.error()));
    return LoadedConfig{std::move(cfg), paths};
}

stdfs::path config_lock_path(const core::os::ConfigPaths& paths) {
    const stdfs::path folder = paths.config_file.parent_path().empty() ? stdfs::path(".") : paths.config_file.parent_path();
    return folder / (paths.config_file.filename().native() + ".lock");
}

core::Status save_config(const core::os::ConfigPaths& paths, const AppConfig& cfg) {
    if (auto made = create_folder(paths.config_dir); !made) return made;
    auto lock = fs::FileLock::acquire(config_lock_path(paths));
    if (!lock) return core::fail(std::move(lock.error()));
    return save_config_locked(paths, cfg);
}

core::Status save_config_locked(const core::os::ConfigPaths& paths, const AppConfig& cfg) {
    if (auto made = create_folder(paths.config_dir); !made) return made;
    std::string text = write_app_config(cfg);
    // A file that already holds these settings is not written again, whatever its layout: the
    // user's comments and order stay until a setting really changes, and a start on a full disk
    // needs no room. What killed saves left behind goes all the same (a write removes their
    // backups itself).
    if (holds_document(paths.config_file, text)) {
        const stdfs::path folder = paths.config_dir.empty() ? stdfs::path(".") : paths.config_dir;
        fs::remove_stale_temps(folder, paths.config_file.filename().string());
        fs::remove_stale_backups(folder, paths.config_file.filename().string());
        return core::ok();
    }

    if (unusable(paths.config_file)) {
        auto kind = fs::kind_of(paths.config_file);
        if (kind && *kind != fs::Kind::Folder) {
            auto aside = fs::move_aside_corrupt(paths.config_file);
            if (!aside) return core::fail(std::move(aside.error()));
            log::warn(log_target, "config.toml could not be read; kept aside before saving",
                      {{"path", fs::display(paths.config_file)}, {"moved_to", fs::display(*aside)}});
        }
    }

    // Temps of killed saves go (their backups go inside write_atomic).
    fs::remove_stale_temps(paths.config_dir.empty() ? stdfs::path(".") : paths.config_dir,
                           paths.config_file.filename().string());
    fs::ReplaceOptions options;
    options.secret = true;
    options.backup = fs::backup_path(paths.config_file);
    auto written = fs::write_atomic(paths.config_file, text, options);
    if (!written && written.error().message == fs::file_message(fs::FileMessage::Replace, paths.config_file))
        return core::fail(core::Error(fs::file_message(fs::FileMessage::RenameConfig, paths.config_file),
                                      written.error().causes));
    return written;
}

}  // namespace vorn::routing::settings
