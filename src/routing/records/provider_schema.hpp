#pragma once
// How the provider records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/provider.hpp".

#include "core/record/record.hpp"
#include "routing/records/provider.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::ProviderConfig> {
    using T = routing::ProviderConfig;
    static constexpr std::string_view name = "ProviderConfig";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("provider", &T::provider),
        field("base_url", &T::base_url),
        field("api_key", &T::api_key),
        field("model_name", &T::model_name),
        field("protocol", &T::protocol).defaulted(),
        field("enabled", &T::enabled),
        field("status", &T::status),
        field("last_checked_at", &T::last_checked_at).optional(),
        field("last_error", &T::last_error).optional(),
        field("model_alias", &T::model_alias).optional_tail(),
        field("auto_adapt_base_url", &T::auto_adapt_base_url).defaulted(),
        field("tool_text_retry_enabled", &T::tool_text_retry_enabled).defaulted(),
        field("tool_text_retry_extra", &T::tool_text_retry_extra).defaulted()};
};

template <>
struct Schema<routing::ProviderInput> {
    using T = routing::ProviderInput;
    static constexpr std::string_view name = "ProviderInput";
    static constexpr auto fields = std::tuple{
        field("id", &T::id).optional(),
        field("name", &T::name),
        field("provider", &T::provider),
        field("base_url", &T::base_url),
        field("api_key", &T::api_key),
        field("model_name", &T::model_name),
        field("model_alias", &T::model_alias).optional(),
        field("protocol", &T::protocol).defaulted(),
        field("enabled", &T::enabled),
        field("auto_adapt_base_url", &T::auto_adapt_base_url).defaulted(),
        field("tool_text_retry_enabled", &T::tool_text_retry_enabled).defaulted(),
        field("tool_text_retry_extra", &T::tool_text_retry_extra).defaulted()};
};

template <>
struct Schema<routing::ProviderView> {
    using T = routing::ProviderView;
    static constexpr std::string_view name = "ProviderView";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("provider", &T::provider),
        field("base_url", &T::base_url),
        field("api_key", &T::api_key),
        field("api_key_masked", &T::api_key_masked),
        field("model_name", &T::model_name),
        field("model_alias", &T::model_alias).optional(),
        field("public_model_id", &T::public_model_id),
        field("protocol", &T::protocol),
        field("enabled", &T::enabled),
        field("status", &T::status),
        field("last_checked_at", &T::last_checked_at).optional(),
        field("last_error", &T::last_error).optional(),
        field("auto_adapt_base_url", &T::auto_adapt_base_url),
        field("tool_text_retry_enabled", &T::tool_text_retry_enabled),
        field("tool_text_retry_extra", &T::tool_text_retry_extra),
        field("experimental", &T::experimental),
        // Written only for a provider that is not configured (the free channel without origins).
        field("configured", &T::configured).defaulted().skip_if([](const bool& configured) { return configured; })};
};

template <>
struct Schema<routing::ModelListEntry> {
    using T = routing::ModelListEntry;
    static constexpr std::string_view name = "ModelListEntry";
    static constexpr auto fields = std::tuple{field("created", &T::created), field("id", &T::id),
                                              field("object", &T::object), field("owned_by", &T::owned_by),
                                              field("status", &T::status).optional().skip_none()};
};

}  // namespace vorn::core::record
