#include "takeover/profile_list.hpp"

#include "takeover/apply.hpp"
#include "takeover/dsh.hpp"
#include "routing/clients/profile_store.hpp"
#include "takeover/workbuddy.hpp"

namespace vorn::takeover {

std::vector<TakeoverProfileStatus> takeover_status_list(const std::filesystem::path& config_dir,
                                                        const routing::AppConfig& cfg) {
    std::vector<TakeoverProfileStatus> out;
    for (const auto& profile : merged_takeover_profiles(config_dir))
        out.push_back(takeover_profile_status(config_dir, cfg, profile));
    return out;
}

core::Result<TakeoverDriftReport> probe_profile_drift(const std::filesystem::path& config_dir,
                                                      const routing::AppConfig& cfg, std::string_view id) {
    auto profile = find_takeover_profile(config_dir, id);
    if (!profile) return core::fail("未找到接管模板：" + std::string(id));
    const KnownClient* row = find_known_client(profile->id);
    if (!row) return TakeoverDriftReport{};
    std::vector<std::string> ids;
    for (auto& m : exposed_models(cfg.providers, config_dir)) ids.push_back(std::move(m.name));
    const ClientEndpoints endpoints = client_endpoints(cfg);
    if (row->config_kind == ConfigKind::WorkbuddyJson) {
        auto path = workbuddy_models_path();
        if (!path) return TakeoverDriftReport{true, "无法解析 WorkBuddy 路径"};
        auto check = workbuddy_drift_check(*path, ids, endpoints.chat_url, endpoints.client_key);
        if (!check) return core::fail(std::move(check.error()));
        return TakeoverDriftReport{check->drift, check->detail};
    }
    if (row->config_kind == ConfigKind::DshPatchYaml) {
        DriftCheck check = probe_dsh_drift(dsh_home(), ids, endpoints.openai_base, endpoints.client_key);
        return TakeoverDriftReport{check.drift, check.detail};
    }
    return TakeoverDriftReport{};
}

std::vector<TakeoverProfile> load_custom_profiles(const std::filesystem::path& config_dir) {
    return load_profile_store(config_dir).profiles;
}

}  // namespace vorn::takeover
