#pragma once
// Configuration presets: the three built-in presets, the user presets of `config-presets.json`
// (a bare array) and the six preset commands. The settings themselves belong to the command
// runtime, reached through `PresetSettingsHost`.

#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "routing/records/preset.hpp"
#include "routing/records/settings.hpp"

namespace vorn::routing {

inline constexpr std::string_view config_presets_file_name = "config-presets.json";
inline constexpr std::size_t max_preset_name_chars = 40;
// Each upstream retry limit of an imported preset lies in 1..=86400000 ms.
inline constexpr std::uint64_t max_upstream_limit_ms = 86'400'000;

// What the preset commands need from the owner of the settings. `current`, `has_provider`
// and `assign` run under the settings lock (each takes and releases it); `persist_and_apply`
// writes the settings file and brings the running gateway in line.
class PresetSettingsHost {
public:
    virtual ~PresetSettingsHost() = default;
    virtual PresetSettings current() = 0;
    virtual bool has_provider(std::string_view id) = 0;
    // Sets active provider (only when the preset has one), failover, both retry limits (none
    // included) and the two free-route switches.
    virtual void assign(const PresetSettings& settings) = 0;
    virtual core::Status persist_and_apply() = 0;
};

// The six settings as the settings record holds them.
PresetSettings preset_settings_of(const AppConfig& config);
// The preset's values into the settings record: the active provider only when the preset has
// one; failover, both retry limits (none included) and the two free-route switches always.
void assign_preset_settings(AppConfig& config, const PresetSettings& settings);

// The host over a settings record and its lock, with the persist-and-apply step injected by
// the command runtime. `persist_and_apply` receives a copy taken under the lock and runs with
// the lock released.
class ConfigPresetHost final : public PresetSettingsHost {
public:
    using PersistAndApply = std::function<core::Status(const AppConfig&)>;
    ConfigPresetHost(std::shared_mutex& lock, AppConfig& config, PersistAndApply persist_and_apply);

    PresetSettings current() override;
    bool has_provider(std::string_view id) override;
    void assign(const PresetSettings& settings) override;
    core::Status persist_and_apply() override;

private:
    std::shared_mutex& lock_;
    AppConfig& config_;
    PersistAndApply persist_;
};

// "builtin-work" 稳定工作, "builtin-save" 省钱省流, "builtin-turbo" 极速响应; made afresh.
std::vector<ConfigPreset> builtin_config_presets();
bool is_builtin_preset_id(std::string_view id);

// The user presets: none for a missing or blank file; built-in ids dropped, `builtin` false,
// repeated ids dropped after the first. Errors "无法读取配置预设文件 {path}",
// "配置预设文件格式错误 {path}".
core::Result<std::vector<ConfigPreset>> load_config_presets(const std::filesystem::path& folder);
// Errors "无法创建配置目录 {folder}", "无法写入配置预设临时文件 {path}", "无法重命名配置预设文件 {path}".
core::Status save_config_presets(const std::filesystem::path& folder, const std::vector<ConfigPreset>& presets);

// Built-in presets, then the user presets in file order.
core::Result<std::vector<ConfigPreset>> all_config_presets(const std::filesystem::path& folder);
// The first preset (built-in ones included) with exactly this id; "未找到配置预设：{id}".
core::Result<ConfigPreset> find_config_preset(const std::filesystem::path& folder, std::string_view id);

// The trimmed name, or "预设名称不能为空" / "预设名称过长（最多 40 字）".
core::Result<std::string> validate_preset_name(std::string_view name);
// "custom-<ms>" from the clock's milliseconds, counting up past ids already taken.
std::string new_preset_id(const std::vector<ConfigPreset>& presets, const core::time::Clock& clock);

// The commands.
core::Result<std::vector<ConfigPreset>> list_config_presets(const std::filesystem::path& folder);
core::Result<ConfigPreset> save_config_preset(const std::filesystem::path& folder, std::string_view name,
                                              PresetSettingsHost& host,
                                              const core::time::Clock& clock = core::time::system_clock());
// When persisting fails the settings in memory keep the preset's values.
core::Result<ConfigPreset> apply_config_preset(const std::filesystem::path& folder, std::string_view id,
                                               PresetSettingsHost& host);
core::Status delete_config_preset(const std::filesystem::path& folder, std::string_view id);
// The preset as pretty JSON, refused when it holds a word that suggests a secret.
core::Result<std::string> export_config_preset(const std::filesystem::path& folder, std::string_view id);
core::Result<ConfigPreset> import_config_preset(const std::filesystem::path& folder, std::string_view json,
                                                const core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::routing
