#include "takeover/profile_list.hpp"

#include "takeover/apply.hpp"
#include "takeover/dsh.hpp"
#include "routing/clients/profile_store.hpp"
#include "takeover/workbuddy.hpp"

namespace vorn::takeover {

std::vector<routing::TakeoverProfileStatus> takeover_status_list(const std::filesystem::path& config_dir,
                                                                 const routing::AppConfig& cfg) {
    std::vector<routing::TakeoverProfileStatus> out;
    for (const auto& profile : routing::merged_takeover_profiles(config_dir))
        out.push_back(takeover_profile_status(config_dir, cfg, profile));
    return out;
}

core::Result<routing::TakeoverDriftReport> probe_profile_drift(const std::filesystem::path& config_dir,
                                                               const routing::AppConfig& cfg, std::string_view id) {
    auto profile = routing::find_takeover_profile(config_dir, id);
    if (!profile) return core::fail("未找到接管模板：" + std::string(id));
    const routing::KnownClient* row = routing::find_known_client(profile->id);
    if (!row) return routing::TakeoverDriftReport{};
    std::vector<std::string> ids;
    for (auto& m : routing::exposed_models(cfg.providers, config_dir)) ids.push_back(std::move(m.name));
    const routing::ClientEndpoints endpoints = routing::client_endpoints(cfg);
    if (row->config_kind == routing::ConfigKind::WorkbuddyJson) {
        auto path = workbuddy_models_path();
        if (!path) return routing::TakeoverDriftReport{true, "无法解析 WorkBuddy 路径"};
        auto check = workbuddy_drift_check(*path, ids, endpoints.chat_url, endpoints.client_key);
        if (!check) return core::fail(std::move(check.error()));
        return routing::TakeoverDriftReport{check->drift, check->detail};
    }
    if (row->config_kind == routing::ConfigKind::DshPatchYaml) {
        DriftCheck check = probe_dsh_drift(dsh_home(), ids, endpoints.openai_base, endpoints.client_key);
        return routing::TakeoverDriftReport{check.drift, check.detail};
    }
    return routing::TakeoverDriftReport{};
}

std::vector<routing::TakeoverProfile> load_custom_profiles(const std::filesystem::path& config_dir) {
    return routing::load_profile_store(config_dir).profiles;
}

}  // namespace vorn::takeover
