#pragma once
// What a takeover of one profile would do, shown before it is applied. Changes nothing.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/views.hpp"

namespace vorn::takeover {

inline constexpr std::string_view custom_client_note = "自定义客户端：能力未声明，请核对环境变量与技能目录后再接入";

// The variables set and hidden, the Codex settings written, the skill folders used and the
// warnings (custom client, no rollback, the Codex notes and a broken config.toml, a skill
// folder still to be made, conflicts with other active takeovers per variable, ascending).
// "未找到接管模板：{id}" when the merged list has no such profile.
core::Result<routing::TakeoverPreview> preview_takeover(const std::filesystem::path& config_dir, const routing::AppConfig& cfg,
                                                        std::string_view profile_id);

}  // namespace vorn::takeover
