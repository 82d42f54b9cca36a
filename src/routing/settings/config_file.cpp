#include "routing/settings/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/text/utf8.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/config_file_io.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/settings/settings_log.hpp"

namespace vorn::routing::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "vorn_lib::config";

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

core::Status create_folder(const fs::path& dir) {
    if (dir.empty()) return core::ok();
    std::error_code ec;
    bool existed = fs::is_directory(dir, ec);
    if (existed) return core::ok();
    fs::create_directories(dir, ec);
    if (ec) return core::fail(ec.message());
    // The folder holds keys: only its owner may look inside.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return core::ok();
}

core::Result<ConfigLoad> read_and_repair(std::string_view text) {
    auto parsed = read_app_config(text);
    if (!parsed) return core::fail(std::move(parsed.error()).wrap("配置文件格式错误"));
    ConfigLoad out{std::move(*parsed), false};
    out.changed = normalize_config(out.config);
    return out;
}

// True when the file at `path` exists and cannot be used as settings.
bool unusable(const fs::path& path) {
    auto file = detail::read_file(path);
    if (!file.text) return file.error != ENOENT;
    return !core::text::is_valid_utf8(*file.text) || !read_app_config(*file.text);
}

}  // namespace

bool normalize_config(AppConfig& cfg) {
    for (auto& p : cfg.providers) p.base_url = normalize_base_url(p.base_url, p.protocol, p.auto_adapt_base_url);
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

core::Result<ConfigLoad> load_config(const fs::path& file) {
    auto read = detail::read_file(file);
    if (!read.text)
        return core::fail(core::Error("无法读取配置文件 " + file.string(), {detail::os_error_text(read.error)}));
    if (!core::text::is_valid_utf8(*read.text))
        return core::fail(core::Error("无法读取配置文件 " + file.string(), {"stream did not contain valid UTF-8"}));
    return read_and_repair(*read.text);
}

core::Result<LoadedConfig> load_or_create_config() {
    auto paths = config_paths();
    if (!paths) return core::fail(std::move(paths.error()));
    return load_or_create_config(*paths);
}

core::Result<LoadedConfig> load_or_create_config(const ConfigPaths& paths) {
    if (auto made = create_folder(paths.config_dir); !made)
        return core::fail(std::move(made.error()).wrap("无法创建配置目录 " + paths.config_dir.string()));

    struct stat st{};
    bool exists = ::stat(paths.config_file.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return core::fail(core::Error("无法读取配置文件 " + paths.config_file.string(), {detail::os_error_text(errno)}));

    if (!exists) {
        // A replace that was cut short leaves only its backup: take the settings from there.
        if (auto backup = detail::newest_backup(paths.config_file)) {
            auto loaded = load_config(*backup);
            if (loaded) {
                detail::log_event(detail::LogLevel::Warn, log_target, "config.toml restored from its backup",
                                  {{"path", backup->string()}});
                ensure_free_channel(loaded->config);
                normalize_config(loaded->config);
                if (auto saved = save_config(paths, loaded->config); !saved)
                    return core::fail(std::move(saved.error()));
                ::unlink(backup->c_str());
                return LoadedConfig{std::move(loaded->config), paths};
            }
        }
    }

    if (exists) {
        auto loaded = load_config(paths.config_file);
        if (!loaded) return core::fail(std::move(loaded.error()));
        bool upkeep = ensure_free_channel(loaded->config);
        normalize_config(loaded->config);
        if (loaded->changed || upkeep) {
            if (auto saved = save_config(paths, loaded->config); !saved)
                detail::log_event(detail::LogLevel::Warn, log_target, "failed to save repaired config.toml",
                                  {{"error", saved.error().chain()}, {"path", paths.config_file.string()}});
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

core::Status save_config(const ConfigPaths& paths, const AppConfig& cfg) {
    if (!paths.config_dir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(paths.config_dir, ec)) {
            if (auto made = create_folder(paths.config_dir); !made) return core::fail(std::move(made.error()));
        }
    }
    std::string text = write_app_config(cfg);
    if (unusable(paths.config_file)) {
        auto aside = detail::set_aside(paths.config_file);
        if (!aside) return core::fail(std::move(aside.error()));
        detail::log_event(detail::LogLevel::Warn, log_target, "unreadable config.toml moved aside before saving",
                          {{"path", paths.config_file.string()}, {"moved_to", aside->string()}});
    }
    return detail::replace_file(paths.config_file, text);
}

}  // namespace vorn::routing::settings
