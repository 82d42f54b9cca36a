#include "takeover/legacy.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/process/env.hpp"
#include "core/text/text.hpp"
#include "routing/settings/address.hpp"
#include "core/os/launchers.hpp"
#include "core/os/user_env.hpp"
#include "routing/clients/profile_store.hpp"
#include "store/cli_skill.hpp"
#include "takeover/apply.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/env_values.hpp"

namespace vorn::takeover {

namespace stdfs = std::filesystem;
namespace text = core::text;
namespace env = core::os;

namespace {

constexpr std::string_view log_target = "vorn_lib::takeover";

std::string normalized_target(std::string_view target) { return text::ascii_lower(text::trim(target)); }

void hide_conflicting_keys() {
    for (auto name : conflicting_key_vars)
        if (auto cleared = env::clear_user_env_var(name); !cleared)
            core::log::warn(log_target, "hiding a conflicting key failed",
                            {{"name", std::string(name)}, {"error", cleared.error().chain()}});
}

core::Status set_all(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        if (auto set = env::set_user_env_var(name, value); !set) return set;
    return core::ok();
}

std::string env_value(std::string_view name, EnvSource source) {
    if (source == EnvSource::Disk) return env::read_user_env_var(name).value_or("");
    return read_env_value(name);
}

routing::ClientEnvStatus claude_status(const routing::AppConfig& cfg, EnvSource source) {
    const bool active = claude_takeover_active(cfg);
    const std::string base = routing::settings::client_base_url(cfg);
    const auto written = anthropic_env_values(cfg);
    routing::ClientEnvStatus st;
    st.client = "Claude Code";
    std::map<std::string, std::string> current;
    for (auto name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_CODE_API_KEY"}) {
        current[name] = env_value(name, source);
        st.variables[name] = env_value_display(name, current[name]);
    }
    if (active)
        for (auto name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"})
            if (current[name] != written.at(name)) st.missing.emplace_back(name);
    if (!active) {
        const std::string& url = current["ANTHROPIC_BASE_URL"];
        if (!url.empty() && same_gateway_address(url, base))
            st.issues.emplace_back("检测到残留 ANTHROPIC_BASE_URL 指向本机网关，可点「修复」或对 Claude 点「接管/取消」清理");
    } else if (!current["ANTHROPIC_AUTH_TOKEN"].empty()) {
        if (!current["ANTHROPIC_API_KEY"].empty())
            st.issues.emplace_back("同时设置了 ANTHROPIC_AUTH_TOKEN 与 ANTHROPIC_API_KEY，Claude Code 会报警");
        if (!current["CLAUDE_CODE_API_KEY"].empty())
            st.issues.emplace_back("同时设置了 ANTHROPIC_AUTH_TOKEN 与 CLAUDE_CODE_API_KEY，建议仅保留 AUTH_TOKEN");
    }
    st.configured = active && st.missing.empty();
    st.note = active ? "仅使用 ANTHROPIC_AUTH_TOKEN 接管，请新开终端后生效" : "未接管：保留你原有的 Anthropic 环境变量";
    return st;
}

routing::ClientEnvStatus codex_status(const routing::AppConfig& cfg, EnvSource source) {
    const bool active = codex_takeover_active(cfg);
    const auto written = openai_env_values(cfg);
    routing::ClientEnvStatus st;
    st.client = "Codex";
    std::map<std::string, std::string> current;
    for (auto name : {"CODEX_API_KEY", "OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
        current[name] = env_value(name, source);
        st.variables[name] = env_value_display(name, current[name]);
    }
    const codex::CodexConfigStatus file = codex::codex_config_status(cfg);
    bool exists = false;
    if (auto home = codex::codex_home()) {
        std::error_code ec;
        exists = stdfs::exists(*home / "config.toml", ec);
    }
    const bool pointing = exists && file.points_to_gateway;
    if (!exists) st.variables["CODEX_CONFIG"] = "未写入";
    else if (pointing) st.variables["CODEX_CONFIG"] = "已指向网关：" + file.config_path;
    else st.variables["CODEX_CONFIG"] = "未指向网关：" + file.config_path;
    if (file.model) st.variables["CODEX_MODEL"] = *file.model;
    if (active)
        for (auto name : {"OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENAI_API_KEY"})
            if (current[name] != written.at(name)) st.missing.emplace_back(name);
    // "all" takes over Claude Code only, yet marks Codex as taken over: its variables are then
    // missing, and the report says in one line what gives them to it.
    if (active && !st.missing.empty()) {
        std::string names;
        for (const auto& name : st.missing) names += (names.empty() ? "" : "、") + name;
        st.issues.push_back("Codex 环境变量未写入（" + names + "），可点「修复」或对 Codex 点「接管」写入");
    }
    if (active && !pointing) st.issues.emplace_back("Codex config.toml 未指向本机网关，可点「修复」重新写入");
    if (!active && pointing)
        st.issues.emplace_back("检测到残留 Codex 配置指向本机网关，可点「修复」或对 Codex 点「接管/取消」清理");
    st.configured = active && st.missing.empty() && pointing;
    st.note = active ? "写入 config.toml 与 auth.json 接管，请重启 Codex 后生效" : "未接管：保留你原有的 Codex 配置";
    return st;
}

}  // namespace

bool claude_takeover_active(const routing::AppConfig& cfg) {
    return cfg.claude_takeover_enabled || takeover_id_active(cfg, "claude-code");
}

bool codex_takeover_active(const routing::AppConfig& cfg) {
    return cfg.codex_takeover_enabled || takeover_id_active(cfg, "codex");
}

bool openai_env_in_use(const stdfs::path& config_dir, const routing::AppConfig& cfg) {
    if (cfg.codex_takeover_enabled) return true;
    for (const auto& id : cfg.active_takeover_ids) {
        auto profile = routing::find_takeover_profile(config_dir, id);
        if (!profile) continue;
        for (const auto& [name, value] : profile->env_vars) {
            const std::string upper = text::ascii_upper(name);
            if (upper == "CODEX_API_KEY" || upper == "OPENAI_API_KEY" || upper == "OPENAI_BASE_URL" ||
                upper == "OPENAI_API_BASE")
                return true;
        }
    }
    return false;
}

routing::ClientsEnvReport clients_env_report(const routing::AppConfig& cfg, EnvSource source) {
    routing::ClientsEnvReport report;
    report.listen_url = routing::settings::client_base_url(cfg);
    report.gateway_reachable = false;
    report.claude = claude_status(cfg, source);
    report.codex = codex_status(cfg, source);
    report.has_issues = !report.claude.issues.empty() || !report.codex.issues.empty();
    return report;
}

core::Result<routing::ClientsEnvReport> apply_legacy_takeover(const stdfs::path&, const routing::AppConfig& cfg,
                                                              std::string_view target) {
    const std::string t = normalized_target(target);
    if (t == "codex") {
        if (auto set = set_all(openai_env_values(cfg)); !set) return core::fail(std::move(set.error()));
        if (auto written = codex::apply_codex_config(cfg); !written) return core::fail(std::move(written.error()));
    } else if (t == "claude" || t == "all") {
        hide_conflicting_keys();
        if (auto set = set_all(anthropic_env_values(cfg)); !set) return core::fail(std::move(set.error()));
    } else {
        return core::fail("未知的接管目标「" + t + "」；可用值：claude / codex / all");
    }
    return clients_env_report(cfg);
}

core::Result<routing::ClientsEnvReport> take_clients_over(const stdfs::path& config_dir, const routing::AppConfig& cfg,
                                                          std::string_view target) {
    if (auto written = write_launcher_scripts(config_dir, cfg); !written) return core::fail(std::move(written.error()));
    return apply_legacy_takeover(config_dir, cfg, target);
}

core::Result<routing::ClientsEnvReport> release_legacy_takeover(const stdfs::path& config_dir, const routing::AppConfig& cfg,
                                                                std::string_view target) {
    const std::string t = normalized_target(target);
    const auto anthropic = anthropic_env_values(cfg);
    const auto openai = openai_env_values(cfg);
    std::vector<std::string> names;
    if (t != "claude")
        for (const auto& [name, value] : openai) names.push_back(name);
    if (t != "codex") {
        for (const auto& [name, value] : anthropic) names.push_back(name);
        for (auto name : conflicting_key_vars) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    const std::string base = routing::settings::client_base_url(cfg);
    const std::string key = routing::effective_client_key(cfg);
    for (const auto& name : names) {
        std::string expected;
        if (auto a = anthropic.find(name); a != anthropic.end()) expected = a->second;
        else if (auto o = openai.find(name); o != openai.end()) expected = o->second;
        const std::string process = core::process::process_env(name).value_or("");
        const std::string stored = env::read_user_env_var(name).value_or("");
        if (env::user_env_var_cleared(name) || env_value_is_ours(process, expected, base, key) ||
            env_value_is_ours(stored, expected, base, key))
            env::delete_user_env_var(name);
    }
    // A Codex file that cannot be given back stops nothing else: what can be undone is.
    core::Status codex_restored = core::ok();
    if (t == "all" || t == "codex") codex_restored = codex::restore_codex_config(cfg);
    // With no takeover left, the console skill the two clients' takeovers placed goes too (and
    // the skill folders that were made for it).
    if (cfg.active_takeover_ids.empty() && !cfg.claude_takeover_enabled && !cfg.codex_takeover_enabled)
        for (std::string_view id : {"claude-code", "codex"}) {
            const auto profile = routing::find_takeover_profile(config_dir, id);
            const std::vector<std::string> extra = profile ? profile->skill_dirs : std::vector<std::string>{};
            if (auto removed = store::remove_cli_skill(store::cli_skill_roots(id, extra)); !removed)
                core::log::warn(log_target, "console skill not removed", {{"error", removed.error().chain()}});
        }
    if (!codex_restored) return core::fail(std::move(codex_restored.error()));
    return clients_env_report(cfg);
}

routing::ClientsEnvReport reapply_takeovers(const stdfs::path& config_dir, const routing::AppConfig& cfg) {
    for (const auto& id : cfg.active_takeover_ids)
        if (auto applied = apply_takeover_profile(config_dir, cfg, id); !applied)
            core::log::warn(log_target, "re-applying a takeover failed", {{"id", id}, {"error", applied.error().chain()}});
    if (claude_takeover_active(cfg)) hide_conflicting_keys();
    if (!openai_env_in_use(config_dir, cfg))
        if (auto released = release_legacy_takeover(config_dir, cfg, "codex"); !released)
            core::log::warn(log_target, "releasing OpenAI leftovers failed", {{"error", released.error().chain()}});
    return clients_env_report(cfg);
}

std::vector<std::string> release_all_takeovers(const stdfs::path& config_dir, const routing::AppConfig& cfg) {
    routing::AppConfig none = cfg;
    forget_all_takeovers(none);
    std::vector<std::string> failures;
    auto note = [&](std::string_view id, const core::Error& error) {
        core::log::warn(log_target, "release failed", {{"id", id}, {"error", error.chain()}});
        if (std::find(failures.begin(), failures.end(), error.message) == failures.end()) failures.push_back(error.message);
    };
    for (const auto& id : cfg.active_takeover_ids) {
        if (!routing::find_takeover_profile(config_dir, id)) continue;  // no profile left: nothing known to give back
        if (auto released = release_takeover_profile(config_dir, none, id); !released) note(id, released.error());
    }
    if (auto released = release_legacy_takeover(config_dir, none, "all"); !released) note("all", released.error());
    return failures;
}

core::Status write_launcher_scripts(const stdfs::path& config_dir, const routing::AppConfig& cfg) {
    if (auto made = core::fs::create_folders(config_dir); !made) return made;
    if (auto written = env::write_client_launchers(config_dir, routing::settings::client_base_url(cfg),
                                                   routing::effective_client_key(cfg));
        !written)
        return written;
    if (cfg.codex_takeover_enabled)
        if (auto written = codex::apply_codex_config(cfg); !written) return core::fail(std::move(written.error()));
    return core::ok();
}

bool clients_point_elsewhere(const stdfs::path& config_dir, const routing::AppConfig& effective) {
    const std::string base = routing::settings::client_base_url(effective);
    const std::string key = routing::effective_client_key(effective);
    const std::pair<std::string_view, std::string> scripts[] = {
        {env::kClaudeLauncherFile, env::claude_launcher_text(base, key)},
        {env::kCodexLauncherFile, env::codex_launcher_text(base, key)}};
    for (const auto& [name, text] : scripts) {
        auto current = core::fs::read_file_if_exists(config_dir / name);
        if (current && *current && **current != text) return true;
    }
    if (claude_takeover_active(effective)) {
        auto url = env::read_user_env_var("ANTHROPIC_BASE_URL");
        if (url && *url != anthropic_env_values(effective).at("ANTHROPIC_BASE_URL")) return true;
    }
    if (openai_env_in_use(config_dir, effective)) {
        auto url = env::read_user_env_var("OPENAI_BASE_URL");
        if (url && *url != openai_env_values(effective).at("OPENAI_BASE_URL")) return true;
    }
    return false;
}

}  // namespace vorn::takeover
