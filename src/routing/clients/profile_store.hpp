#pragma once
// The takeover profile store: "takeover-profiles.json" in the configuration folder, holding
// the custom profiles, the overrides of templates and the ids of deleted templates.
//
// Reading never fails: a missing file is an empty store; one that cannot be read or decoded
// is an empty store with a WARN, and is moved aside to "takeover-profiles.json.corrupt-<time>"
// before the next save replaces it. Saves go through the atomic replace. Each edit reads,
// changes and writes the file under one process-wide lock. Ids compare ignoring ASCII case.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::routing {

inline constexpr std::string_view profile_store_file_name = "takeover-profiles.json";
inline constexpr std::string_view profile_store_log_target = "vorn_lib::takeover_profiles";

std::filesystem::path profile_store_path(const std::filesystem::path& config_dir);

// The file's text: the older bare array of profiles first, then the object form (or its
// positional form of at most two elements).
core::Result<TakeoverProfilesFile> decode_profiles_file(std::string_view text);
// Pretty-printed, both keys always written, no final newline.
std::string encode_profiles_file(const TakeoverProfilesFile& file);

TakeoverProfilesFile load_profile_store(const std::filesystem::path& config_dir);
core::Status save_profile_store(const std::filesystem::path& config_dir, const TakeoverProfilesFile& file);

// The templates merged with the store's profiles (merge_takeover_profiles over this folder's store).
std::vector<TakeoverProfile> merged_takeover_profiles(const std::filesystem::path& config_dir);
std::optional<TakeoverProfile> find_takeover_profile(const std::filesystem::path& config_dir, std::string_view id);

// Stores `profile` in place of every stored profile with its id (appended last) and takes the
// id off the deleted templates; a profile whose variable names break check_profile_env_names
// is refused and nothing is stored.
core::Status upsert_custom_profile(const std::filesystem::path& config_dir, TakeoverProfile profile);
// Removes the stored profiles with the id; a template id is also recorded as deleted (as
// given, once).
core::Status delete_takeover_profile(const std::filesystem::path& config_dir, std::string_view id);
// Replaces the stored profiles, keeping the deleted template ids.
core::Status replace_custom_profiles(const std::filesystem::path& config_dir, std::vector<TakeoverProfile> profiles);

// A path that is not blank: `settings_path` = the trimmed path, `settings_dirs` = [that path];
// none or blank: `settings_path` cleared. Stored as an override; answers the merged profile.
// "未找到模板：{id}" when there is no such profile.
core::Result<TakeoverProfile> set_takeover_settings_path(const std::filesystem::path& config_dir, std::string_view id,
                                                         std::optional<std::string_view> path);

// A custom profile guessed from some client's configuration file (not stored).
core::Result<TakeoverProfile> profile_from_config_file(const std::filesystem::path& file);

}  // namespace vorn::routing
