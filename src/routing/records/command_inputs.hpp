#pragma once
// Argument records of the page commands about models, providers, strategy boxes, request
// rules, key pools, client keys and the web interface settings. Each is read from the JSON value under the command's argument key (`input`); a
// record that does not read fails the command before anything changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "routing/records/key_pool_schema.hpp"
#include "routing/records/provider_schema.hpp"
#include "routing/records/request_rule_schema.hpp"
#include "routing/records/strategy_box_schema.hpp"

namespace vorn::routing {

// ---- models and providers ----

struct SetModelEnabledInput {
    std::string provider_id;
    std::string model_name;
    bool enabled = false;
};

struct ProbeModelsInput {
    std::string provider_id;
    std::vector<std::string> model_names;
};

// A provider that need not be saved yet (`list_provider_models`, `test_provider_draft`).
struct ListModelsInput {
    std::string base_url;
    std::string api_key;
    ProviderProtocol protocol = ProviderProtocol::OpenAi;
    std::optional<std::string> vendor_id;
    bool auto_adapt_base_url = true;
    // The stored provider the form edits: masked key text stands for its key.
    std::optional<std::string> provider_id;
};

struct ListModelRegistryInput {
    std::string provider_id;
};

// ---- strategy boxes and request rules ----

struct SaveStrategyBoxInput {
    StrategyBox box;
};

struct StrategyBoxIdInput {
    std::string box_id;
};

struct SaveRequestRuleInput {
    RequestRule rule;
};

struct DeleteRequestRuleInput {
    std::string rule_id;
};

// ---- key pools ----

struct SaveApiKeyPoolInput {
    ApiKeyPool pool;
};

struct DeleteApiKeyPoolInput {
    std::string pool_id;
};

struct ResetKeyUsageInput {
    std::string pool_id;
    std::optional<std::string> key_id;  // not given: every key of the pool
};

// ---- client keys ----

// A limit as a page sends it: absent (not given), null (no limit) or a number.
struct LimitInput {
    bool given = false;
    std::optional<std::uint64_t> value;
};

struct ClientQuotaInput {
    LimitInput request_limit;
    LimitInput token_limit;
};

struct CreateClientKeyInput {
    std::string name;
    std::optional<std::string> key;
    std::optional<bool> primary;
    std::optional<ClientQuotaInput> quota;
};

struct UpdateClientKeyInput {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> key;
    std::optional<bool> enabled;
    std::optional<ClientQuotaInput> quota;
};

struct DeleteClientKeyInput {
    std::string id;
};

struct ResetClientKeyUsageInput {
    std::string id;
};

// ---- settings ----

// (The gateway and maintenance settings inputs are in settings_inputs.hpp.)
struct WebUiSettingsInput {
    bool enabled = false;
    std::uint16_t port = 0;
};

// The pages and peers send the record a save command stores under this key.
inline constexpr std::string_view saved_record_key = "spec";

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::SetModelEnabledInput> {
    using T = routing::SetModelEnabledInput;
    static constexpr std::string_view name = "SetModelEnabledInput";
    static constexpr auto fields = std::tuple{field("provider_id", &T::provider_id),
                                              field("model_name", &T::model_name), field("enabled", &T::enabled)};
};

template <>
struct Schema<routing::ProbeModelsInput> {
    using T = routing::ProbeModelsInput;
    static constexpr std::string_view name = "ProbeModelsInput";
    static constexpr auto fields =
        std::tuple{field("provider_id", &T::provider_id), field("model_names", &T::model_names)};
};

template <>
struct Schema<routing::ListModelsInput> {
    using T = routing::ListModelsInput;
    static constexpr std::string_view name = "ListModelsInput";
    static constexpr auto fields = std::tuple{
        field("base_url", &T::base_url), field("api_key", &T::api_key), field("protocol", &T::protocol),
        field("vendor_id", &T::vendor_id).optional(), field("auto_adapt_base_url", &T::auto_adapt_base_url).defaulted(),
        field("provider_id", &T::provider_id).optional()};
};

template <>
struct Schema<routing::ListModelRegistryInput> {
    using T = routing::ListModelRegistryInput;
    static constexpr std::string_view name = "ListModelRegistryInput";
    static constexpr auto fields = std::tuple{field("provider_id", &T::provider_id)};
};

template <>
struct Schema<routing::SaveStrategyBoxInput> {
    using T = routing::SaveStrategyBoxInput;
    static constexpr std::string_view name = "SaveStrategyBoxInput";
    static constexpr auto fields = std::tuple{field(routing::saved_record_key, &T::box)};
};

template <>
struct Schema<routing::SaveRequestRuleInput> {
    using T = routing::SaveRequestRuleInput;
    static constexpr std::string_view name = "SaveRequestRuleInput";
    static constexpr auto fields = std::tuple{field(routing::saved_record_key, &T::rule)};
};

template <>
struct Schema<routing::StrategyBoxIdInput> {
    using T = routing::StrategyBoxIdInput;
    static constexpr std::string_view name = "StrategyBoxIdInput";
    static constexpr auto fields = std::tuple{field("box_id", &T::box_id)};
};

template <>
struct Schema<routing::DeleteRequestRuleInput> {
    using T = routing::DeleteRequestRuleInput;
    static constexpr std::string_view name = "DeleteRequestRuleInput";
    static constexpr auto fields = std::tuple{field("rule_id", &T::rule_id)};
};

template <>
struct Schema<routing::SaveApiKeyPoolInput> {
    using T = routing::SaveApiKeyPoolInput;
    static constexpr std::string_view name = "SaveApiKeyPoolInput";
    static constexpr auto fields = std::tuple{field(routing::saved_record_key, &T::pool)};
};

template <>
struct Schema<routing::DeleteApiKeyPoolInput> {
    using T = routing::DeleteApiKeyPoolInput;
    static constexpr std::string_view name = "DeleteApiKeyPoolInput";
    static constexpr auto fields = std::tuple{field("pool_id", &T::pool_id)};
};

template <>
struct Schema<routing::ResetKeyUsageInput> {
    using T = routing::ResetKeyUsageInput;
    static constexpr std::string_view name = "ResetKeyUsageInput";
    static constexpr auto fields = std::tuple{field("pool_id", &T::pool_id), field("key_id", &T::key_id).optional()};
};

// A limit: present means given; null is no limit.
template <>
struct Codec<routing::LimitInput> {
    static bool read(routing::LimitInput& out, const Value& v, Reader& r) {
        out.given = true;
        if (v.is_null()) {
            out.value.reset();
            return true;
        }
        std::uint64_t n = 0;
        if (!Codec<std::uint64_t>::read(n, v, r)) return false;
        out.value = n;
        return true;
    }
    static Value write(const routing::LimitInput& in) {
        return in.value ? Codec<std::uint64_t>::write(*in.value) : Value(nullptr);
    }
};

template <>
struct Schema<routing::ClientQuotaInput> {
    using T = routing::ClientQuotaInput;
    static constexpr std::string_view name = "ClientQuotaInput";
    static constexpr auto fields = std::tuple{field("requestLimit", &T::request_limit).defaulted(),
                                              field("tokenLimit", &T::token_limit).defaulted()};
};

template <>
struct Schema<routing::CreateClientKeyInput> {
    using T = routing::CreateClientKeyInput;
    static constexpr std::string_view name = "CreateClientKeyInput";
    static constexpr auto fields =
        std::tuple{field("name", &T::name), field("key", &T::key).optional(),
                   field("primary", &T::primary).optional_tail(), field("quota", &T::quota).optional_tail()};
};

template <>
struct Schema<routing::UpdateClientKeyInput> {
    using T = routing::UpdateClientKeyInput;
    static constexpr std::string_view name = "UpdateClientKeyInput";
    static constexpr auto fields =
        std::tuple{field("id", &T::id), field("name", &T::name).optional(), field("key", &T::key).optional(),
                   field("enabled", &T::enabled).optional(), field("quota", &T::quota).optional_tail()};
};

template <>
struct Schema<routing::DeleteClientKeyInput> {
    using T = routing::DeleteClientKeyInput;
    static constexpr std::string_view name = "DeleteClientKeyInput";
    static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <>
struct Schema<routing::ResetClientKeyUsageInput> {
    using T = routing::ResetClientKeyUsageInput;
    static constexpr std::string_view name = "ResetClientKeyUsageInput";
    static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <>
struct Schema<routing::WebUiSettingsInput> {
    using T = routing::WebUiSettingsInput;
    static constexpr std::string_view name = "WebUiSettingsInput";
    static constexpr auto fields = std::tuple{field("enabled", &T::enabled), field("port", &T::port)};
};

}  // namespace vorn::core::record
