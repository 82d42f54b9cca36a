#include "webui/session_secrets.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::webui {

namespace {

void add_secret(std::vector<std::string>& out, std::string_view key) {
    key = core::text::trim(key);
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
}

void longest_first(std::vector<std::string>& secrets) {
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

std::vector<std::string> gateway_secrets(const commands::AppRuntime& runtime) {
    std::vector<std::string> out;
    add_secret(out, runtime.config_copy().gateway_client_api_key);
    for (const auto& k : gateway::client_keys_snapshot(runtime.gateway).keys) add_secret(out, k.key);
    longest_first(out);
    return out;
}

std::vector<std::string> merge_secrets(std::vector<std::string> a, const std::vector<std::string>& b) {
    for (const auto& key : b) add_secret(a, key);
    longest_first(a);
    return a;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) text = core::text::mask_key_in(std::move(text), secret);
    return text;
}

void mask_secrets(core::json::Value& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) {
        value.as_string() = mask_secrets(std::move(value.as_string()), secrets);
    } else if (core::json::Array* items = value.if_array()) {
        for (auto& item : *items) mask_secrets(item, secrets);
    } else if (core::json::Object* members = value.if_object()) {
        for (auto& member : *members) {
            member.key = mask_secrets(std::move(member.key), secrets);
            mask_secrets(member.value, secrets);
        }
    }
}

}  // namespace vorn::webui
