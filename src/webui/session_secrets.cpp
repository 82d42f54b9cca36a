/*
 * Gathers the gateway key and client-key values into one list and masks them wherever they occur,
 * either in a plain text or through a whole JSON tree. Lists are sorted again whenever keys are
 * added, because the order matters when one key is part of another.
 */
#include "webui/session_secrets.hpp"

#include "core/text/text.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::webui {

std::vector<std::string> gateway_secrets(const commands::AppRuntime& runtime) {
    std::vector<std::string> out;
    core::text::add_key(out, runtime.config_copy().gateway_client_api_key);
    for (const auto& k : gateway::client_keys_snapshot(runtime.gateway).keys) core::text::add_key(out, k.key);
    core::text::longest_first(out);
    return out;
}

std::vector<std::string> merge_secrets(std::vector<std::string> a, const std::vector<std::string>& b) {
    for (const auto& key : b) core::text::add_key(a, key);
    core::text::longest_first(a);
    return a;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    return core::text::mask_keys_in(std::move(text), secrets);
}

// Works in place and recurses through arrays and objects; numbers, booleans and null stay as they
// are. Member names are masked too, since an object may use a key value as a name.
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
