#include "takeover/env_values.hpp"

#include "core/process/env.hpp"
#include "core/text/text.hpp"
#include "routing/settings/address.hpp"
#include "core/os/user_env.hpp"

namespace vorn::takeover {

namespace text = core::text;

std::map<std::string, std::string> anthropic_env_values(const routing::AppConfig& cfg) {
    return {{"ANTHROPIC_AUTH_TOKEN", routing::effective_client_key(cfg)},
            {"ANTHROPIC_BASE_URL", routing::settings::client_base_url(cfg)}};
}

std::map<std::string, std::string> openai_env_values(const routing::AppConfig& cfg) {
    const std::string v1 = routing::settings::client_base_url(cfg) + "/v1";
    const std::string key = routing::effective_client_key(cfg);
    return {{"CODEX_API_KEY", key}, {"OPENAI_API_BASE", v1}, {"OPENAI_API_KEY", key}, {"OPENAI_BASE_URL", v1}};
}

std::string read_env_value(std::string_view name) {
    if (auto v = core::process::process_env(name); v && !v->empty()) return *v;
    return core::os::read_user_env_var(name).value_or("");
}

std::string env_value_display(std::string_view name, std::string_view value) {
    if (value.empty()) return "未设置";
    if (name.find("KEY") != std::string_view::npos || name.find("TOKEN") != std::string_view::npos)
        return text::mask_api_key(value);
    return std::string(value);
}

bool env_value_is_ours(std::string_view value, std::string_view expected, std::string_view gateway_base,
                       std::string_view client_key) {
    if (value.empty()) return false;
    if (value == expected || value == client_key || value == routing::default_gateway_client_api_key) return true;
    const std::string lowered = text::ascii_lower(value);
    const std::string base = text::ascii_lower(gateway_base);
    if (!base.empty() && lowered.find(base) != std::string::npos) return true;
    return lowered.find("127.0.0.1:") != std::string::npos || lowered.find("localhost:") != std::string::npos;
}

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    s = text::trim(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

bool same_gateway_address(std::string_view value, std::string_view base) {
    const std::string v = text::ascii_lower(without_trailing_slashes(value));
    const std::string b = text::ascii_lower(without_trailing_slashes(base));
    if (v.empty() || b.empty()) return false;
    return v == b || v.starts_with(b + "/");
}

}  // namespace vorn::takeover
