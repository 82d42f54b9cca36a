#pragma once
// Providers: the stored record, the page's input and view, and their enumerations.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/record/record.hpp"

namespace vorn::routing {

using core::record::UtcTime;

// The built-in default local client key, shared by the settings, the client key store and
// the client configurations written by the takeover.
inline constexpr std::string_view default_gateway_client_api_key = "mint-proxy-tok";

// The model ID under which a provider without an alias is offered.
inline constexpr std::string_view default_public_model_id = "orvel";

enum class ProviderProtocol { OpenAi, Anthropic };
enum class ProviderStatus { Unknown, Available, Unavailable };
enum class AnthropicAccessMode { Auto, OpenAi, Anthropic };
enum class QuitBehavior { ExitOnly, StopGateway, StopAll };

struct ProviderConfig {
    std::string id;
    std::string name;
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model_name;
    ProviderProtocol protocol = ProviderProtocol::OpenAi;
    bool enabled = false;
    ProviderStatus status = ProviderStatus::Unknown;
    std::optional<UtcTime> last_checked_at;
    std::optional<std::string> last_error;
    std::optional<std::string> model_alias;
    bool auto_adapt_base_url = true;
    bool tool_text_retry_enabled = true;
    std::uint32_t tool_text_retry_extra = 2;

    bool operator==(const ProviderConfig&) const = default;
};

struct ProviderInput {
    std::optional<std::string> id;
    std::string name;
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model_name;
    std::optional<std::string> model_alias;
    ProviderProtocol protocol = ProviderProtocol::OpenAi;
    bool enabled = false;
    bool auto_adapt_base_url = true;
    bool tool_text_retry_enabled = false;
    std::uint32_t tool_text_retry_extra = 0;
};

struct ProviderView {
    std::string id;
    std::string name;
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string api_key_masked;
    std::string model_name;
    std::optional<std::string> model_alias;
    std::string public_model_id;
    ProviderProtocol protocol = ProviderProtocol::OpenAi;
    bool enabled = false;
    ProviderStatus status = ProviderStatus::Unknown;
    std::optional<UtcTime> last_checked_at;
    std::optional<std::string> last_error;
    bool auto_adapt_base_url = true;
    bool tool_text_retry_enabled = true;
    std::uint32_t tool_text_retry_extra = 2;
    bool experimental = false;
};

// The provider's trimmed alias when present and not blank, else "orvel".
std::string public_model_id(const ProviderConfig& p);

// True for the built-in free experimental channel: id "vorn-free" or "vorn-zen-free", or
// provider "vorn-free", ignoring ASCII case.
bool is_free_channel(const ProviderConfig& p);

// The id test alone: "vorn-free" or the legacy "vorn-zen-free", ignoring ASCII case.
bool is_free_channel_id(std::string_view id);

// The page's view of a provider. The key is shown only masked (in `api_key` and in
// `api_key_masked`): a page that sends the masked text back keeps the stored key.
ProviderView provider_view(const ProviderConfig& p);

// A new provider: a fresh random id, the texts as given, the base URL without trailing "/",
// enabled, base URL adaptation on, tool-text retry off, status Unknown.
ProviderConfig new_provider_record(std::string name, std::string provider, std::string_view base_url,
                                   std::string api_key, std::string model_name);

// One entry of the gateway's model list (keys in ascending order, as written).
struct ModelListEntry {
    std::uint64_t created = 0;
    std::string id;
    std::string object = "model";
    std::string owned_by;

    bool operator==(const ModelListEntry&) const = default;
};

// The entry of `p` under its public model id, or nothing when `listed` already holds that id
// (exact comparison); the id is added to `listed`.
std::optional<ModelListEntry> model_list_entry(std::set<std::string>& listed, const ProviderConfig& p);

// The entries of the enabled providers, in order, each id once (the first provider that gives
// it); disabled providers add nothing to `listed`.
std::vector<ModelListEntry> enabled_model_entries(const std::vector<ProviderConfig>& providers,
                                                  std::set<std::string>& listed);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Enum<routing::ProviderProtocol> {
    static constexpr std::string_view name = "ProviderProtocol";
    static constexpr auto spellings = std::array{
        alias(routing::ProviderProtocol::OpenAi, "OpenAI"), alias(routing::ProviderProtocol::OpenAi, "OpenAi"),
        alias(routing::ProviderProtocol::OpenAi, "open_ai"), spelling(routing::ProviderProtocol::OpenAi, "openai"),
        spelling(routing::ProviderProtocol::Anthropic, "anthropic")};
};

template <>
struct Enum<routing::ProviderStatus> {
    static constexpr std::string_view name = "ProviderStatus";
    static constexpr auto spellings = std::array{spelling(routing::ProviderStatus::Unknown, "Unknown"),
                                                 spelling(routing::ProviderStatus::Available, "Available"),
                                                 spelling(routing::ProviderStatus::Unavailable, "Unavailable")};
};

template <>
struct Enum<routing::AnthropicAccessMode> {
    static constexpr std::string_view name = "AnthropicAccessMode";
    static constexpr auto spellings = std::array{spelling(routing::AnthropicAccessMode::Auto, "auto"),
                                                 alias(routing::AnthropicAccessMode::OpenAi, "open_ai"),
                                                 spelling(routing::AnthropicAccessMode::OpenAi, "openai"),
                                                 spelling(routing::AnthropicAccessMode::Anthropic, "anthropic")};
};

template <>
struct Enum<routing::QuitBehavior> {
    static constexpr std::string_view name = "QuitBehavior";
    static constexpr auto spellings = std::array{spelling(routing::QuitBehavior::ExitOnly, "exit_only"),
                                                 spelling(routing::QuitBehavior::StopGateway, "stop_gateway"),
                                                 spelling(routing::QuitBehavior::StopAll, "stop_all")};
};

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
        field("experimental", &T::experimental)};
};

template <>
struct Schema<routing::ModelListEntry> {
    using T = routing::ModelListEntry;
    static constexpr std::string_view name = "ModelListEntry";
    static constexpr auto fields = std::tuple{field("created", &T::created), field("id", &T::id),
                                              field("object", &T::object), field("owned_by", &T::owned_by)};
};

}  // namespace vorn::core::record
