#pragma once
// Takeover profiles: the record of what a takeover does for one client, the command inputs
// that create them, the four built-in templates, the merged list, and the values every
// takeover writes (gateway addresses, client key, environment values, offered models).
// Profile ids compare ignoring ASCII case everywhere.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "routing/records/free_route.hpp"
#include "routing/records/provider_schema.hpp"
#include "routing/records/settings_schema.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::routing {

struct TakeoverProfile {
    std::string id;
    std::string name;
    std::string vendor;
    std::string description;
    std::string protocol;                          // "anthropic" or "openai"
    std::map<std::string, std::string> env_vars;   // name -> template, in byte order
    std::vector<std::string> clear_vars;
    std::vector<std::string> settings_dirs;
    std::optional<std::string> settings_path;
    std::vector<std::string> skill_dirs;
    std::optional<std::string> launch_command;
    bool builtin = false;

    bool operator==(const TakeoverProfile&) const = default;
};

// The profile store ("takeover-profiles.json"): custom profiles and overrides of templates,
// and the ids of templates the user deleted.
struct TakeoverProfilesFile {
    std::vector<TakeoverProfile> profiles;
    std::vector<std::string> deleted_builtin_ids;

    bool operator==(const TakeoverProfilesFile&) const = default;
};

// The argument of the commands that create or change a profile.
struct TakeoverProfileInput {
    std::string id;
    std::string name;
    std::string vendor;
    std::string description;
    std::string protocol;
    std::map<std::string, std::string> env_vars;
    std::vector<std::string> clear_vars;
    std::vector<std::string> settings_dirs;
    std::optional<std::string> settings_path;
    std::vector<std::string> skill_dirs;
    std::optional<std::string> launch_command;
};

// A client that a scan found, as the user adds it.
struct AddDiscoveredAgentInput {
    std::string id;
    std::optional<std::string> extra_path;
    std::string name;
    std::string vendor;
    std::string protocol;
    std::optional<std::string> cli_path;
    std::optional<std::string> settings_path;
    std::vector<std::string> skill_dirs;
    std::optional<std::string> launch_command;
    std::vector<std::string> hit_reasons;
    std::map<std::string, std::string> env_vars;
    std::vector<std::string> clear_vars;
    bool requires_path = false;
};

// The template ids, in order.
inline constexpr std::array<std::string_view, 4> builtin_profile_ids{"claude-code", "codex", "workbuddy", "dsh"};
bool is_builtin_profile_id(std::string_view id);

// The four templates, in order, with their catalogue rows' settings and skill folders.
std::vector<TakeoverProfile> builtin_takeover_profiles();

// The templates merged with a store's profiles, then its custom profiles (pure).
std::vector<TakeoverProfile> merge_takeover_profiles(const TakeoverProfilesFile& store);

// The profile's takeover mode: its catalogue row's kind; without a row, Codex files exactly
// when `launch_command` is "codex", else environment only.
ConfigKind takeover_mode(const TakeoverProfile& profile);

// Names a takeover neither sets nor clears, because every new shell reads env.sh: what a
// shell itself depends on (PATH, HOME, SHELL, USER, LOGNAME, IFS, ENV, BASH_ENV, CDPATH,
// SHELLOPTS, ZDOTDIR, PS0-PS4, PROMPT_COMMAND, LD_*, DYLD_*, BASH_FUNC_*), and every name that
// makes a shell or a program it starts run another program or load code: git's configuration
// by environment (GIT_CONFIG_*), its ssh and diff programs, every *_ASKPASS, *EDITOR, *PAGER,
// *_COMMAND and *_CMD, VISUAL, BROWSER, LESSOPEN, LESSCLOSE, GCONV_PATH, the interpreters'
// search paths and options (PERL5*, RUBY*, PYTHON*, NODE_*, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS,
// JDK_JAVA_OPTIONS) and npm's settings (npm_config_*, any case, as npm reads them).
bool is_protected_env_var(std::string_view name);
// Every name of a profile's variables and clear list must be a variable name
// ([A-Za-z_][A-Za-z0-9_]*: "环境变量名不合法：{name}") and not protected
// ("不允许接管的环境变量：{name}"), and no value may hold CR, LF or NUL
// ("环境变量 {name} 的值不能包含换行或空字符", as the user environment says at apply); the first
// that is not answers.
core::Status check_profile_env_names(const TakeoverProfile& profile);

// The configured client key trimmed, else "mint-proxy-tok".
std::string effective_client_key(const routing::AppConfig& cfg);

struct ClientEndpoints {
    std::string openai_base;  // the gateway's base URL + "/v1"
    std::string chat_url;     // openai_base + "/chat/completions"
    std::string client_key;

    bool operator==(const ClientEndpoints&) const = default;
};
ClientEndpoints client_endpoints(const routing::AppConfig& cfg);

// The profile's environment values: each template with "{anthropic_base}", "{openai_base}"
// and "{client_key}" replaced, in that order, in name order.
std::map<std::string, std::string> profile_env_values(const routing::AppConfig& cfg, const TakeoverProfile& profile);

// A model id offered to clients that keep their own model list.
struct ExposedModel {
    std::string name;
    bool chat_only = false;

    bool operator==(const ExposedModel&) const = default;
};

// The public model ids of the enabled providers, each once; the free channel's model carries
// the chat-only mark its route has in `free_marks` (the probe cache's rows); "orvel" alone
// when there is none.
std::vector<ExposedModel> exposed_models(const std::vector<routing::ProviderConfig>& providers,
                                         const std::vector<routing::FreeRouteRow>& free_marks);
// The same with the marks of the probe cache in `config_dir`.
std::vector<ExposedModel> exposed_models(const std::vector<routing::ProviderConfig>& providers,
                                         const std::filesystem::path& config_dir);
// Each model whose name matches a row of `free_marks` (ignoring ASCII case) takes its mark.
void apply_free_route_marks(std::vector<ExposedModel>& models, const std::vector<routing::FreeRouteRow>& free_marks);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::TakeoverProfile> {
    using T = routing::TakeoverProfile;
    static constexpr std::string_view name = "TakeoverProfile";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("vendor", &T::vendor),
        field("description", &T::description),
        field("protocol", &T::protocol),
        field("env_vars", &T::env_vars).defaulted(),
        field("clear_vars", &T::clear_vars).defaulted(),
        field("settings_dirs", &T::settings_dirs).defaulted(),
        field("settings_path", &T::settings_path).optional_tail(),
        field("skill_dirs", &T::skill_dirs).defaulted(),
        field("launch_command", &T::launch_command).optional_tail(),
        field("builtin", &T::builtin).defaulted()};
};

template <>
struct Schema<routing::TakeoverProfilesFile> {
    using T = routing::TakeoverProfilesFile;
    static constexpr std::string_view name = "TakeoverProfilesFile";
    static constexpr auto fields = std::tuple{field("profiles", &T::profiles).defaulted(),
                                              field("deleted_builtin_ids", &T::deleted_builtin_ids).defaulted()};
};

template <>
struct Schema<routing::TakeoverProfileInput> {
    using T = routing::TakeoverProfileInput;
    static constexpr std::string_view name = "TakeoverProfileInput";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("vendor", &T::vendor),
        field("description", &T::description),
        field("protocol", &T::protocol),
        field("envVars", &T::env_vars),
        field("clearVars", &T::clear_vars).defaulted(),
        field("settingsDirs", &T::settings_dirs).defaulted(),
        field("settingsPath", &T::settings_path).optional_tail(),
        field("skillDirs", &T::skill_dirs).defaulted(),
        field("launchCommand", &T::launch_command).optional_tail()};
};

template <>
struct Schema<routing::AddDiscoveredAgentInput> {
    using T = routing::AddDiscoveredAgentInput;
    static constexpr std::string_view name = "AddDiscoveredAgentInput";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("extraPath", &T::extra_path).optional_tail(),
        field("name", &T::name),
        field("vendor", &T::vendor),
        field("protocol", &T::protocol),
        field("cliPath", &T::cli_path).optional_tail(),
        field("settingsPath", &T::settings_path).optional_tail(),
        field("skillDirs", &T::skill_dirs).defaulted(),
        field("launchCommand", &T::launch_command).optional_tail(),
        field("hitReasons", &T::hit_reasons).defaulted(),
        field("envVars", &T::env_vars).defaulted(),
        field("clearVars", &T::clear_vars).defaulted(),
        field("requiresPath", &T::requires_path).defaulted()};
};

}  // namespace vorn::core::record
