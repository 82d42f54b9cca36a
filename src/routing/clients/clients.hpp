#pragma once
// The 24 AI coding clients the program knows: where each keeps its settings and skills, which
// program starts it, what a takeover writes for it, how it is taken over; the eight
// environment profiles of detection; and the lookups every subsystem shares (a client by id,
// the user's paths, a client's skill folders). The tables are constant data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lists/select.hpp"
#include "core/result.hpp"

namespace vorn::routing {

// How a takeover configures a client; the byte is the takeover mode.
enum class ConfigKind : std::uint8_t { UserEnv = 0, CodexToml = 1, WorkbuddyJson = 2, DshPatchYaml = 3 };

// "user_env", "codex_toml", "workbuddy_json" or "dsh_patch_yaml".
std::string_view config_kind_text(ConfigKind kind);

struct KnownClient {
    std::string_view id;
    std::string_view name;
    std::string_view vendor;
    std::string_view protocol;                     // "anthropic" or "openai"
    std::vector<std::string_view> cli_names;       // program names, no extension
    std::vector<std::string_view> settings_dirs;   // "~/..." configuration folders
    std::vector<std::string_view> skill_dirs;      // "~/..." global skill folders, preferred first
    std::vector<std::string_view> project_skill_dirs;
    std::optional<std::string_view> settings_path; // the file a takeover writes ("*": every folder)
    std::vector<std::string_view> writable_fields;
    std::vector<std::string_view> clear_vars;
    std::string_view note;
    ConfigKind config_kind = ConfigKind::UserEnv;
    bool revertable = true;
};

// A variable that points a client at the gateway, with its value template
// ("{client_key}", "{openai_base}", "{anthropic_base}").
struct EnvTemplate {
    std::string_view name;
    std::string_view value;
};

struct EnvProfile {
    std::string_view id;
    std::string_view name;
    std::string_view vendor;
    std::string_view protocol;
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> cli_names;
    std::vector<std::string_view> detect_vars;     // a name ending in "_" stands for a prefix
    std::vector<EnvTemplate> env_templates;
    std::vector<std::string_view> clear_vars;
    bool editor_only = false;
};

// The catalogue in its fixed order.
std::span<const KnownClient> known_clients();
// The environment profiles in their fixed order.
std::span<const EnvProfile> env_profiles();

// The catalogue row whose id equals the trimmed `id` ignoring ASCII case.
const KnownClient* find_known_client(std::string_view id);
// The first environment profile whose id equals `id` ignoring ASCII case.
const EnvProfile* find_env_profile(std::string_view id);
// The templates of a client without an environment profile: exactly "anthropic" gives the
// Anthropic pair, anything else the OpenAI pair.
std::span<const EnvTemplate> default_env_templates(std::string_view protocol);

// The catalogue as the catalogue search reads it (id, name, vendor, program names).
std::vector<core::lists::AgentCatalogRow> known_client_rows();

// A user-entered path, trimmed: "" gives nothing; "~" the home folder; "~/" or "~\" the home
// folder joined with the rest (leading "~", then "/", then "\" removed); an absolute path
// itself; anything else joined to the home folder. Nothing when the home folder is needed and
// unknown.
std::optional<std::filesystem::path> expand_user_path(std::string_view text);

// A client's global skill folders expanded (those that do not expand left out); for an id
// outside the catalogue the home folder's ".agents/skills". Existence is not checked.
std::vector<std::filesystem::path> agent_skill_dirs(std::string_view id);

// The first of `agent_skill_dirs`, else "无法解析 Agent 技能目录".
core::Result<std::filesystem::path> primary_agent_skill_dir(std::string_view id);

}  // namespace vorn::routing
