#pragma once
// The Codex client's own files in its home folder: `config.toml` and `auth.json` pointed at the
// gateway and given back, the takeover state "vorn-takeover-state.json" and the first copies in
// "vorn-backup".
//
// `config.toml` is edited in place (toml_edit): only the keys the takeover owns change, every
// other byte of the user's stays. `auth.json` keeps its members' order and values. A takeover
// computes and checks both new texts before it writes anything; the state, holding the texts
// from before the first takeover, is written before either client file. A release gives a file
// that nobody changed since back byte for byte, and otherwise takes out only what is ours.

#include <filesystem>
#include <optional>
#include <string>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "routing/records/settings_schema.hpp"

namespace vorn::takeover::codex {

inline constexpr std::string_view codex_log_target = "vorn_lib::codex_config";
inline constexpr std::string_view state_file_name = "vorn-takeover-state.json";
inline constexpr std::string_view backup_folder_name = "vorn-backup";
inline constexpr std::string_view legacy_layout_warning = "检测到 1.1.7 遗留 Codex 接管态，按已知写入值清理残留字段";

struct TakeoverState {
    std::optional<std::string> config_before;
    std::string config_after;
    std::optional<std::string> auth_before;
    std::string auth_after;
    bool web_search_injected = false;

    bool operator==(const TakeoverState&) const = default;
};

// Pretty JSON, two-space indent, the five keys in order, no final newline.
std::string takeover_state_json(const TakeoverState& state);
// The state of a Codex home; a missing, unreadable or undecodable file is no state.
std::optional<TakeoverState> read_takeover_state(const std::filesystem::path& home);

// CODEX_HOME when set and not empty, else ".codex" in the home folder; "无法解析用户目录".
core::Result<std::filesystem::path> codex_home();

// The model name a takeover writes: the active provider's public model id ("gpt-4" without
// one), with "vorn-" before it unless it has it or VORN_CODEX_MODEL_ALIAS is "0", "off",
// "false" or "disabled" (ASCII case ignored).
std::string codex_model_name(const routing::AppConfig& cfg);

// Points Codex at the gateway; answers the path of `config.toml`.
core::Result<std::filesystem::path> apply_codex_config(const routing::AppConfig& cfg);
// Gives the Codex files back and removes the state (last). When both files got exactly their
// bytes from before the first takeover back, the copies of "vorn-backup" are removed too (the
// folder with them when it is left empty); otherwise they stay (kept_codex_backups).
core::Status restore_codex_config(const routing::AppConfig& cfg);
// The folder "<Codex home>/vorn-backup" when it holds anything.
std::optional<std::filesystem::path> kept_codex_backups();
// Without a state: takes our two members out of `auth.json` when they are recognisably ours;
// a file left without members is deleted.
core::Status clean_codex_auth(const std::filesystem::path& auth_path, const routing::AppConfig& cfg);

// The base URL Codex would use: `model_providers.vorn.base_url`, else `openai_base_url`.
core::Result<std::optional<std::string>> configured_codex_base_url();

struct CodexConfigStatus {
    std::string config_path;
    std::optional<std::string> configured_base_url;
    std::optional<std::string> model;
    std::optional<std::string> model_provider;
    std::optional<std::string> wire_api;
    bool auth_file_exists = false;
    bool points_to_gateway = false;

    bool operator==(const CodexConfigStatus&) const = default;
};
CodexConfigStatus codex_config_status(const routing::AppConfig& cfg);

}  // namespace vorn::takeover::codex

namespace vorn::core::record {

template <>
struct Schema<takeover::codex::TakeoverState> {
    using T = takeover::codex::TakeoverState;
    static constexpr std::string_view name = "TakeoverState";
    static constexpr auto fields = std::tuple{field("config_before", &T::config_before).optional(),
                                              field("config_after", &T::config_after),
                                              field("auth_before", &T::auth_before).optional(),
                                              field("auth_after", &T::auth_after),
                                              field("web_search_injected", &T::web_search_injected).defaulted()};
};

}  // namespace vorn::core::record
