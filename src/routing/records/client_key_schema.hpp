#pragma once
// How the client key records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/client_key.hpp".

#include "core/record/record.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::ClientQuota> {
    using T = routing::ClientQuota;
    static constexpr std::string_view name = "ClientQuota";
    static constexpr auto fields = std::tuple{field("requestLimit", &T::request_limit).optional_tail(),
                                              field("tokenLimit", &T::token_limit).optional_tail()};
};

template <>
struct Schema<routing::ClientUsage> {
    using T = routing::ClientUsage;
    static constexpr std::string_view name = "ClientUsage";
    static constexpr auto fields = std::tuple{
        field("label", &T::label).defaulted(), field("ip", &T::ip).defaulted(),
        field("requestCount", &T::request_count).defaulted(), field("totalTokens", &T::total_tokens).defaulted(),
        field("lastSeenAt", &T::last_seen_at).defaulted()};
};

template <>
struct Schema<routing::ClientKeyUsage> {
    using T = routing::ClientKeyUsage;
    static constexpr std::string_view name = "ClientKeyUsage";
    static constexpr auto fields = std::tuple{
        field("requestCount", &T::request_count).defaulted(), field("totalTokens", &T::total_tokens).defaulted(),
        field("lastUsedAt", &T::last_used_at).optional_tail(), field("lastError", &T::last_error).optional_tail(),
        field("clients", &T::clients).defaulted()};
};

template <>
struct Schema<routing::ClientKey> {
    using T = routing::ClientKey;
    static constexpr std::string_view name = "ClientKey";
    static constexpr auto fields =
        std::tuple{field("id", &T::id).defaulted(),           field("name", &T::name).defaulted(),
                   field("key", &T::key),                     field("enabled", &T::enabled).defaulted(),
                   field("primary", &T::primary).defaulted(), field("quota", &T::quota).defaulted(),
                   field("usage", &T::usage).defaulted()};
};

template <>
struct Schema<routing::ClientKeysFile> {
    using T = routing::ClientKeysFile;
    static constexpr std::string_view name = "ClientKeysFile";
    static constexpr auto fields =
        std::tuple{field("version", &T::version).defaulted(), field("keys", &T::keys).defaulted()};
};

template <>
struct Schema<routing::ClientKeyView> {
    using T = routing::ClientKeyView;
    static constexpr std::string_view name = "ClientKeyView";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),           field("name", &T::name),       field("key", &T::key),
        field("keyMasked", &T::key_masked), field("enabled", &T::enabled), field("primary", &T::primary),
        field("quota", &T::quota),     field("usage", &T::usage)};
};

}  // namespace vorn::core::record
