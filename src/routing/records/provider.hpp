#pragma once
// Providers: the stored record, the page's input and view, and their enumerations.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/record/declare.hpp"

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

// The page's view of a provider ("routing/settings/provider_view.hpp" makes it).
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
    // False for the free channel while its routes have no origin (nothing can be sent); the
    // page's record carries the key only then.
    bool configured = true;
};

// The provider's trimmed alias when present and not blank, else "orvel".
std::string public_model_id(const ProviderConfig& p);

// True for the built-in free experimental channel: id "vorn-free" or "vorn-zen-free", or
// provider "vorn-free", ignoring ASCII case.
bool is_free_channel(const ProviderConfig& p);

// The id test alone: "vorn-free" or the legacy "vorn-zen-free", ignoring ASCII case.
bool is_free_channel_id(std::string_view id);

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
    // "not configured" when no provider behind the id is configured; absent otherwise.
    std::optional<std::string> status;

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

}  // namespace vorn::core::record
