#pragma once
// The profile list with each profile's status, the drift probe of clients whose own files hold
// entries the takeover keeps, and the user's stored profiles alone. Blocking work.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/profiles.hpp"
#include "routing/clients/views.hpp"

namespace vorn::takeover {

// Every profile of the merged list, in its order, with its status. Never fails.
std::vector<routing::TakeoverProfileStatus> takeover_status_list(const std::filesystem::path& config_dir,
                                                                 const routing::AppConfig& cfg);

// Whether WorkBuddy's model list or DSH's patch files still hold what the takeover wrote;
// every other client is never drifted. "未找到接管模板：{id}" for an unknown id.
core::Result<routing::TakeoverDriftReport> probe_profile_drift(const std::filesystem::path& config_dir,
                                                               const routing::AppConfig& cfg, std::string_view id);

// The stored profiles of the profile store, in stored order (no deleted template ids).
std::vector<routing::TakeoverProfile> load_custom_profiles(const std::filesystem::path& config_dir);

}  // namespace vorn::takeover
