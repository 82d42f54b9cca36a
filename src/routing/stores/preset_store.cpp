#include "routing/stores/preset_store.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/lists/remove.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/time/format.hpp"

namespace vorn::routing {

namespace {

namespace fs = std::filesystem;
using core::text::ascii_iequals;
using core::text::trim;

constexpr std::string_view log_target = "vorn_lib::presets";

constexpr std::array<std::string_view, 10> sensitive_export_words{
    "api_key", "apikey", "base_url", "baseurl", "authorization",
    "secret", "password", "access_token", "refresh_token", "client_key"};

// One event at the end of each command: module "presets", the command as `action`, `result`
// "ok" or "error", and the command's own field. Failure events carry no error text.
using EventField = core::log::Field;
void preset_event(bool ok, std::string_view action, std::string_view message,
                  std::optional<EventField> field = std::nullopt) {
    std::vector<EventField> fields{{"module", "presets"}, {"action", action}, {"result", ok ? "ok" : "error"}};
    if (field) fields.push_back(std::move(*field));
    core::log::event(ok ? core::log::Level::Info : core::log::Level::Warn, log_target, message, fields);
}

std::string now_text(const core::time::Clock& clock) {
    return core::time::format_rfc3339(clock.now(), core::time::Fraction::Auto, core::time::Offset::PlusZero);
}

fs::path presets_path(const fs::path& folder) { return folder / std::string(config_presets_file_name); }

core::Error with_cause(std::string message, const core::Error& cause) {
    std::vector<std::string> causes{cause.message};
    causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
    return core::Error(std::move(message), std::move(causes));
}

bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(trim(a), trim(b)); }

core::Result<std::string> check_limit(const std::optional<std::uint64_t>& v, std::string_view what) {
    if (v && (*v < 1 || *v > max_upstream_limit_ms))
        return core::fail(std::string(what) + " 不在合理范围（1..=86400000 毫秒）");
    return std::string();
}

}  // namespace

PresetSettings preset_settings_of(const AppConfig& config) {
    return PresetSettings{config.active_provider_id,       config.failover_enabled,
                          config.upstream_retry_budget_ms, config.upstream_retry_single_ms,
                          config.experimental_free_idle_probe_enabled, config.experimental_free_auto_rotate};
}

void assign_preset_settings(AppConfig& config, const PresetSettings& settings) {
    if (settings.active_provider_id) config.active_provider_id = settings.active_provider_id;
    config.failover_enabled = settings.failover_enabled;
    config.upstream_retry_budget_ms = settings.upstream_retry_budget_ms;
    config.upstream_retry_single_ms = settings.upstream_retry_single_ms;
    config.experimental_free_idle_probe_enabled = settings.experimental_free_idle_probe_enabled;
    config.experimental_free_auto_rotate = settings.experimental_free_auto_rotate;
}

ConfigPresetHost::ConfigPresetHost(std::shared_mutex& lock, AppConfig& config, PersistAndApply persist_and_apply)
    : lock_(lock), config_(config), persist_(std::move(persist_and_apply)) {}

PresetSettings ConfigPresetHost::current() {
    std::shared_lock guard(lock_);
    return preset_settings_of(config_);
}

bool ConfigPresetHost::has_provider(std::string_view id) {
    std::shared_lock guard(lock_);
    return std::any_of(config_.providers.begin(), config_.providers.end(),
                       [&](const ProviderConfig& p) { return p.id == id; });
}

void ConfigPresetHost::assign(const PresetSettings& settings) {
    std::unique_lock guard(lock_);
    assign_preset_settings(config_, settings);
}

core::Status ConfigPresetHost::persist_and_apply() {
    AppConfig copy;
    {
        std::shared_lock guard(lock_);
        copy = config_;
    }
    return persist_(copy);
}

std::vector<ConfigPreset> builtin_config_presets() {
    // Active provider and failover as in a fresh settings record.
    const AppConfig fresh = AppConfig::defaults();
    const std::optional<std::string_view> active =
        fresh.active_provider_id ? std::optional<std::string_view>(*fresh.active_provider_id) : std::nullopt;
    return {builtin_preset(active, "builtin-work", "稳定工作", fresh.failover_enabled, false, false),
            builtin_preset(active, "builtin-save", "省钱省流", fresh.failover_enabled, true, true),
            builtin_preset(active, "builtin-turbo", "极速响应", false, false, false)};
}

bool is_builtin_preset_id(std::string_view id) {
    return id == "builtin-work" || id == "builtin-save" || id == "builtin-turbo";
}

core::Result<std::vector<ConfigPreset>> load_config_presets(const fs::path& folder) {
    const fs::path path = presets_path(folder);
    auto bytes = core::fs::read_file_if_exists(path);
    if (!bytes) return core::fail(with_cause(core::fs::file_message(core::fs::FileMessage::ReadPresets, path), bytes.error()));
    if (!*bytes) return std::vector<ConfigPreset>{};
    const std::string& text = **bytes;
    if (!core::text::is_valid_utf8(text))
        return core::fail(core::Error(core::fs::file_message(core::fs::FileMessage::ReadPresets, path),
                                      {"stream did not contain valid UTF-8"}));
    if (trim(text).empty()) return std::vector<ConfigPreset>{};
    auto parsed = core::record::read_json<std::vector<ConfigPreset>>(text);
    if (!parsed) return core::fail(with_cause(core::fs::file_message(core::fs::FileMessage::PresetsFormat, path), parsed.error()));

    std::vector<ConfigPreset> out;
    std::set<std::string> seen;
    for (auto& p : *parsed) {
        if (is_builtin_preset_id(p.id)) continue;
        p.builtin = false;
        if (!seen.insert(p.id).second) continue;
        out.push_back(std::move(p));
    }
    return out;
}

core::Status save_config_presets(const fs::path& folder, const std::vector<ConfigPreset>& presets) {
    if (auto s = core::fs::create_folders(folder); !s)
        return core::fail(with_cause(core::fs::file_message(core::fs::FileMessage::CreateConfigDir, folder), s.error()));
    const std::string text = core::record::write_json(presets, core::json::Style::Pretty);
    const fs::path path = presets_path(folder);
    auto written = core::fs::write_atomic(path, text);
    if (!written) {
        const auto& e = written.error();
        const std::string_view temp_template = core::fs::file_message_template(core::fs::FileMessage::WriteTemp);
        const std::string_view temp_prefix = temp_template.substr(0, temp_template.find("{}"));
        if (e.message.starts_with(temp_prefix))
            return core::fail(with_cause(core::fs::file_message_text(core::fs::FileMessage::WritePresetsTemp,
                                                                     std::string_view(e.message).substr(temp_prefix.size())),
                                         e));
        return core::fail(with_cause(core::fs::file_message(core::fs::FileMessage::RenamePresets, path), e));
    }
    return core::ok();
}

core::Result<std::vector<ConfigPreset>> all_config_presets(const fs::path& folder) {
    auto user = load_config_presets(folder);
    if (!user) return core::fail(user.error());
    auto all = builtin_config_presets();
    all.insert(all.end(), std::make_move_iterator(user->begin()), std::make_move_iterator(user->end()));
    return all;
}

core::Result<ConfigPreset> find_config_preset(const fs::path& folder, std::string_view id) {
    auto all = all_config_presets(folder);
    if (!all) return core::fail(all.error());
    for (auto& p : *all)
        if (p.id == id) return std::move(p);
    return core::fail("未找到配置预设：" + std::string(id));
}

core::Result<std::string> validate_preset_name(std::string_view name) {
    const auto trimmed = trim(name);
    if (trimmed.empty()) return core::fail("预设名称不能为空");
    if (core::text::scalar_count(trimmed) > max_preset_name_chars)
        return core::fail("预设名称过长（最多 " + std::to_string(max_preset_name_chars) + " 字）");
    return std::string(trimmed);
}

std::string new_preset_id(const std::vector<ConfigPreset>& presets, const core::time::Clock& clock) {
    std::int64_t n = clock.now_ms();
    auto taken = [&](const std::string& id) {
        return std::any_of(presets.begin(), presets.end(), [&](const ConfigPreset& p) { return p.id == id; });
    };
    std::string id = "custom-" + std::to_string(n);
    while (taken(id)) id = "custom-" + std::to_string(++n);
    return id;
}

core::Result<std::vector<ConfigPreset>> list_config_presets(const fs::path& folder) {
    auto r = all_config_presets(folder);
    if (r) preset_event(true, "list_config_presets", "list config presets", EventField{"count", r->size()});
    else preset_event(false, "list_config_presets", "list config presets failed");
    return r;
}

core::Result<ConfigPreset> save_config_preset(const fs::path& folder, std::string_view name, PresetSettingsHost& host,
                                              const core::time::Clock& clock) {
    auto run = [&]() -> core::Result<ConfigPreset> {
        auto trimmed = validate_preset_name(name);
        if (!trimmed) return core::fail(trimmed.error());
        const PresetSettings settings = host.current();
        auto presets = load_config_presets(folder);
        if (!presets) return core::fail(presets.error());
        for (const auto& b : builtin_config_presets())
            if (same_name(b.name, *trimmed)) return core::fail("预设名与内置档冲突：" + *trimmed);
        ConfigPreset stored;
        auto it = std::find_if(presets->begin(), presets->end(),
                               [&](const ConfigPreset& p) { return same_name(p.name, *trimmed); });
        if (it != presets->end()) {
            it->settings = settings;
            it->updated_at = now_text(clock);
            stored = *it;
        } else {
            stored = ConfigPreset{new_preset_id(*presets, clock), *trimmed, false, settings, now_text(clock)};
            presets->push_back(stored);
        }
        if (auto s = save_config_presets(folder, *presets); !s) return core::fail(s.error());
        return stored;
    };
    auto r = run();
    if (r) preset_event(true, "save_config_preset", "save config preset", EventField{"preset_name", r->name});
    else preset_event(false, "save_config_preset", "save config preset failed");
    return r;
}

core::Result<ConfigPreset> apply_config_preset(const fs::path& folder, std::string_view id, PresetSettingsHost& host) {
    auto run = [&]() -> core::Result<ConfigPreset> {
        auto preset = find_config_preset(folder, id);
        if (!preset) return core::fail(preset.error());
        const auto& provider = preset->settings.active_provider_id;
        if (provider && !host.has_provider(*provider)) return core::fail("预设指定的模型渠道不存在：" + *provider);
        host.assign(preset->settings);
        if (auto s = host.persist_and_apply(); !s) return core::fail(s.error());
        return preset;
    };
    auto r = run();
    EventField field{"preset_id", std::string(id)};
    if (r) preset_event(true, "apply_config_preset", "apply config preset", field);
    else preset_event(false, "apply_config_preset", "apply config preset failed", field);
    return r;
}

core::Status delete_config_preset(const fs::path& folder, std::string_view id) {
    auto run = [&]() -> core::Status {
        if (is_builtin_preset_id(id)) return core::fail("内置预设不可删除：" + std::string(id));
        auto presets = load_config_presets(folder);
        if (!presets) return core::fail(presets.error());
        if (core::lists::remove_exact(*presets, id, [](const ConfigPreset& p) -> const std::string& { return p.id; }) == 0)
            return core::fail("未找到配置预设：" + std::string(id));
        return save_config_presets(folder, *presets);
    };
    auto r = run();
    EventField field{"preset_id", std::string(id)};
    if (r) preset_event(true, "delete_config_preset", "delete config preset", field);
    else preset_event(false, "delete_config_preset", "delete config preset failed", field);
    return r;
}

core::Result<std::string> export_config_preset(const fs::path& folder, std::string_view id) {
    auto run = [&]() -> core::Result<std::string> {
        auto preset = find_config_preset(folder, id);
        if (!preset) return core::fail(preset.error());
        std::string text = core::record::write_json(*preset, core::json::Style::Pretty);
        const std::string lower = core::text::ascii_lower(text);
        for (auto word : sensitive_export_words)
            if (lower.find(word) != std::string::npos)
                return core::fail("导出内容疑似含敏感字段（" + std::string(word) + "），已拒绝导出");
        return text;
    };
    auto r = run();
    EventField field{"preset_id", std::string(id)};
    if (r) preset_event(true, "export_config_preset", "export config preset", field);
    else preset_event(false, "export_config_preset", "export config preset failed", field);
    return r;
}

core::Result<ConfigPreset> import_config_preset(const fs::path& folder, std::string_view json,
                                                const core::time::Clock& clock) {
    auto run = [&]() -> core::Result<ConfigPreset> {
        auto doc = core::record::read_json<PresetImport>(json);
        if (!doc) return core::fail("预设 JSON 格式错误或缺少必填字段（name / settings）");
        auto name = validate_preset_name(doc->name);
        if (!name) return core::fail(name.error());
        PresetSettings settings = doc->settings;
        if (auto c = check_limit(settings.upstream_retry_budget_ms, "上游重试总预算"); !c) return core::fail(c.error());
        if (auto c = check_limit(settings.upstream_retry_single_ms, "单次等待上限"); !c) return core::fail(c.error());
        if (settings.active_provider_id) {
            auto provider = trim(*settings.active_provider_id);
            if (provider.empty()) return core::fail("模型渠道 ID 不能为空白");
            settings.active_provider_id = std::string(provider);
        }
        auto presets = load_config_presets(folder);
        if (!presets) return core::fail(presets.error());
        for (const auto& p : *presets)
            if (same_name(p.name, *name)) return core::fail("已存在同名预设：" + *name);
        ConfigPreset stored{new_preset_id(*presets, clock), *name, false, std::move(settings), now_text(clock)};
        presets->push_back(stored);
        if (auto s = save_config_presets(folder, *presets); !s) return core::fail(s.error());
        return stored;
    };
    auto r = run();
    if (r) preset_event(true, "import_config_preset", "import config preset", EventField{"preset_name", r->name});
    else preset_event(false, "import_config_preset", "import config preset failed");
    return r;
}

}  // namespace vorn::routing
