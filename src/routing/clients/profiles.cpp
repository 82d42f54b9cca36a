#include "routing/clients/profiles.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/os/user_env.hpp"
#include "core/text/text.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/address.hpp"

namespace vorn::routing {

namespace text = core::text;

namespace {

struct Template {
    std::string_view id;
    std::string_view description;
    std::array<EnvTemplate, 3> env;
    std::string_view launch_command;
};

constexpr std::array<Template, 4> templates{{
    {"claude-code",
     "ANTHROPIC_BASE_URL + ANTHROPIC_AUTH_TOKEN",
     {{{"ANTHROPIC_AUTH_TOKEN", "{client_key}"}, {"ANTHROPIC_BASE_URL", "{anthropic_base}"}, {}}},
     "claude"},
    {"codex",
     "~/.codex/config.toml model_providers.vorn（wire_api=responses）+ auth.json；env 仅作兜底",
     {{{"OPENAI_API_BASE", "{openai_base}"}, {"OPENAI_API_KEY", "{client_key}"}, {"OPENAI_BASE_URL", "{openai_base}"}}},
     "codex"},
    {"workbuddy", "~/.workbuddy/models.json：写入可用 model id + 网关 API Key（归属 vornOwner）", {}, ""},
    {"dsh", "~/.dsh/profiles/*/cordis.patch.yml：providers.vorn 写入 baseURL + Bearer + 模型", {}, ""},
}};

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

bool blank(const std::string& s) { return text::trim(s).empty(); }

TakeoverProfile merge(const TakeoverProfile& tpl, const TakeoverProfile& stored) {
    TakeoverProfile out = tpl;
    auto text_field = [](std::string& target, const std::string& given) {
        if (!blank(given)) target = given;
    };
    text_field(out.name, stored.name);
    text_field(out.vendor, stored.vendor);
    text_field(out.description, stored.description);
    text_field(out.protocol, stored.protocol);
    if (!stored.env_vars.empty()) out.env_vars = stored.env_vars;
    if (!stored.clear_vars.empty()) out.clear_vars = stored.clear_vars;
    if (!stored.settings_dirs.empty()) out.settings_dirs = stored.settings_dirs;
    if (!stored.skill_dirs.empty()) out.skill_dirs = stored.skill_dirs;
    if (stored.settings_path) out.settings_path = stored.settings_path;
    if (stored.launch_command) out.launch_command = stored.launch_command;
    out.builtin = true;
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::optional<bool> mark_of(std::string_view model, const std::vector<routing::FreeRouteRow>& marks) {
    for (const auto& row : marks)
        if (text::ascii_iequals(row.model, model)) return row.chat_only;
    return std::nullopt;
}

}  // namespace

bool is_builtin_profile_id(std::string_view id) {
    for (auto b : builtin_profile_ids)
        if (text::ascii_iequals(b, id)) return true;
    return false;
}

std::vector<TakeoverProfile> builtin_takeover_profiles() {
    std::vector<TakeoverProfile> out;
    for (const auto& t : templates) {
        const KnownClient* row = find_known_client(t.id);
        if (!row) {
            // A defect of the shipped tables.
            std::fprintf(stderr, "内置模板 %s 缺少 AgentAdapter 声明\n", std::string(t.id).c_str());
            std::abort();
        }
        TakeoverProfile p;
        p.id = std::string(row->id);
        p.name = std::string(row->name);
        p.vendor = std::string(row->vendor);
        p.description = std::string(t.description);
        p.protocol = std::string(row->protocol);
        for (const auto& e : t.env)
            if (!e.name.empty()) p.env_vars[std::string(e.name)] = std::string(e.value);
        p.clear_vars = strings(row->clear_vars);
        p.settings_dirs = strings(row->settings_dirs);
        p.skill_dirs = strings(row->skill_dirs);
        if (!t.launch_command.empty()) p.launch_command = std::string(t.launch_command);
        p.builtin = true;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<TakeoverProfile> merge_takeover_profiles(const TakeoverProfilesFile& store) {
    std::vector<TakeoverProfile> out;
    for (const auto& tpl : builtin_takeover_profiles()) {
        bool deleted = false;
        for (const auto& d : store.deleted_builtin_ids)
            if (text::ascii_iequals(d, tpl.id)) deleted = true;
        if (deleted) continue;
        const TakeoverProfile* stored = nullptr;
        for (const auto& p : store.profiles)
            if (text::ascii_iequals(p.id, tpl.id)) {
                stored = &p;
                break;
            }
        out.push_back(stored ? merge(tpl, *stored) : tpl);
    }
    for (const auto& p : store.profiles) {
        if (is_builtin_profile_id(p.id)) continue;
        TakeoverProfile custom = p;
        custom.builtin = false;
        out.push_back(std::move(custom));
    }
    return out;
}

ConfigKind takeover_mode(const TakeoverProfile& profile) {
    if (const KnownClient* row = find_known_client(profile.id)) return row->config_kind;
    return profile.launch_command && *profile.launch_command == "codex" ? ConfigKind::CodexToml : ConfigKind::UserEnv;
}

std::string effective_client_key(const routing::AppConfig& cfg) {
    std::string_view key = text::trim(cfg.gateway_client_api_key);
    return key.empty() ? std::string(routing::default_gateway_client_api_key) : std::string(key);
}

ClientEndpoints client_endpoints(const routing::AppConfig& cfg) {
    std::string base = routing::settings::client_base_url(cfg);
    while (!base.empty() && base.back() == '/') base.pop_back();
    ClientEndpoints out;
    out.openai_base = base + "/v1";
    out.chat_url = out.openai_base + "/chat/completions";
    out.client_key = effective_client_key(cfg);
    return out;
}

std::map<std::string, std::string> profile_env_values(const routing::AppConfig& cfg, const TakeoverProfile& profile) {
    const std::string anthropic_base = routing::settings::client_base_url(cfg);
    const std::string openai_base = anthropic_base + "/v1";
    const std::string key = effective_client_key(cfg);
    std::map<std::string, std::string> out;
    for (const auto& [name, tpl] : profile.env_vars) {
        std::string value = tpl;
        replace_all(value, "{anthropic_base}", anthropic_base);
        replace_all(value, "{openai_base}", openai_base);
        replace_all(value, "{client_key}", key);
        out.emplace(name, std::move(value));
    }
    return out;
}

std::vector<ExposedModel> exposed_models(const std::vector<routing::ProviderConfig>& providers,
                                         const std::vector<routing::FreeRouteRow>& free_marks) {
    std::vector<ExposedModel> out;
    for (const auto& p : providers) {
        if (!p.enabled) continue;
        std::string name = routing::public_model_id(p);
        bool seen = false;
        for (const auto& m : out)
            if (m.name == name) seen = true;
        if (seen) continue;
        ExposedModel model{std::move(name), false};
        if (routing::is_free_channel(p)) model.chat_only = mark_of(p.model_name, free_marks).value_or(false);
        out.push_back(std::move(model));
    }
    if (out.empty()) out.push_back({std::string(routing::default_public_model_id), false});
    return out;
}

std::vector<ExposedModel> exposed_models(const std::vector<routing::ProviderConfig>& providers,
                                         const std::filesystem::path& config_dir) {
    return exposed_models(providers, routing::probe::list_free_probe_cache(config_dir));
}

void apply_free_route_marks(std::vector<ExposedModel>& models, const std::vector<routing::FreeRouteRow>& free_marks) {
    for (auto& m : models)
        if (auto mark = mark_of(m.name, free_marks)) m.chat_only = *mark;
}

bool is_protected_env_var(std::string_view name) {
    static constexpr std::string_view exact[] = {
        "PATH",           "HOME",         "SHELL",           "USER",      "LOGNAME",          "IFS",
        "ENV",            "BASH_ENV",     "CDPATH",          "SHELLOPTS", "ZDOTDIR",          "PS0",
        "PS1",            "PS2",          "PS3",             "PS4",       "GIT_SSH",          "GIT_EXTERNAL_DIFF",
        "VISUAL",         "BROWSER",      "LESSOPEN",        "LESSCLOSE", "GCONV_PATH",       "JAVA_TOOL_OPTIONS",
        "_JAVA_OPTIONS",  "JDK_JAVA_OPTIONS"};
    static constexpr std::string_view prefixes[] = {"LD_",    "DYLD_", "BASH_FUNC_", "GIT_CONFIG_",
                                                    "PERL5",  "RUBY",  "PYTHON",     "NODE_"};
    static constexpr std::string_view suffixes[] = {"_ASKPASS", "EDITOR", "PAGER", "_COMMAND", "_CMD"};
    if (std::find(std::begin(exact), std::end(exact), name) != std::end(exact)) return true;
    for (auto p : prefixes)
        if (name.starts_with(p)) return true;
    for (auto s : suffixes)
        if (name.ends_with(s)) return true;
    constexpr std::string_view npm = "npm_config_";
    return name.size() >= npm.size() && core::text::ascii_iequals(name.substr(0, npm.size()), npm);
}

core::Status check_profile_env_names(const TakeoverProfile& profile) {
    auto check = [](const std::string& name) -> core::Status {
        if (!core::os::is_env_var_name(name)) return core::fail("环境变量名不合法：" + name);
        if (is_protected_env_var(name)) return core::fail("不允许接管的环境变量：" + name);
        return core::ok();
    };
    for (const auto& [name, value] : profile.env_vars) {
        if (auto checked = check(name); !checked) return checked;
        // A value env.sh could not hold is refused when the profile is saved, not first at apply.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return core::fail("环境变量 " + name + " 的值不能包含换行或空字符");
    }
    for (const auto& name : profile.clear_vars)
        if (auto checked = check(name); !checked) return checked;
    return core::ok();
}

}  // namespace vorn::routing
