#pragma once
// WorkBuddy's model list ("models.json"): the gateway's models added as entries marked as ours,
// the user's entries never changed, and the check that the marked entries still match.
//
// An existing file that cannot be read, is not JSON, or has no models array is refused and left
// as it is. The file is rewritten only when its document changes; each rewrite keeps a copy
// "models.json.vorn-<ms>.bak" (the newest five stay).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "takeover/client_files.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::takeover {

inline constexpr std::size_t workbuddy_backups_kept = 5;

// "models.json" in WORKBUDDY_CONFIG_DIR (trimmed) when it is not blank, else in "~/.workbuddy";
// nothing without a home folder.
std::optional<std::filesystem::path> workbuddy_models_path();

// Puts one entry per model (pointing at `chat_url` with `client_key`) after the user's entries,
// leaving out a model the user has an entry of the same id for; an empty list takes ours out.
// Answers the number of our entries in the file.
core::Result<std::size_t> write_workbuddy_models(const std::filesystem::path& path,
                                                 const std::vector<routing::ExposedModel>& models, std::string_view chat_url,
                                                 std::string_view client_key);

// Our entries against the expected ids, URL and key: "多余模型 {id}", "{id} 的 API Key 已改动",
// "{id} 的 URL 已改动", then "缺少模型 {id}", joined by "；"; "models.json 不存在" without a file.
core::Result<DriftCheck> workbuddy_drift_check(const std::filesystem::path& path,
                                               const std::vector<std::string>& expected_ids, std::string_view url,
                                               std::string_view client_key);

}  // namespace vorn::takeover
