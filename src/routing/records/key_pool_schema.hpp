#pragma once
// How the key pool records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/key_pool.hpp".

#include "core/record/record.hpp"
#include "routing/records/key_pool.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::KeyQuota> {
    using T = routing::KeyQuota;
    static constexpr std::string_view name = "KeyQuota";
    static constexpr auto fields = std::tuple{field("requestLimit", &T::request_limit).optional_tail(),
                                              field("tokenLimit", &T::token_limit).optional_tail()};
};

template <>
struct Schema<routing::KeyUsage> {
    using T = routing::KeyUsage;
    static constexpr std::string_view name = "KeyUsage";
    static constexpr auto fields = std::tuple{field("requestCount", &T::request_count).defaulted(),
                                              field("totalTokens", &T::total_tokens).defaulted(),
                                              field("lastError", &T::last_error).optional_tail()};
};

template <>
struct Schema<routing::ApiKeyEntry> {
    using T = routing::ApiKeyEntry;
    static constexpr std::string_view name = "ApiKeyEntry";
    static constexpr auto fields =
        std::tuple{field("id", &T::id).defaulted(), field("key", &T::key), field("enabled", &T::enabled).defaulted(),
                   field("usage", &T::usage).defaulted(), field("quota", &T::quota).optional_tail()};
};

template <>
struct Schema<routing::ApiKeyPool> {
    using T = routing::ApiKeyPool;
    static constexpr std::string_view name = "ApiKeyPool";
    static constexpr auto fields = std::tuple{
        field("id", &T::id).defaulted(), field("name", &T::name), field("providerId", &T::provider_id),
        field("selection", &T::selection).defaulted(), field("keys", &T::keys).defaulted()};
};

template <>
struct Schema<routing::ApiKeyPoolsFile> {
    using T = routing::ApiKeyPoolsFile;
    static constexpr std::string_view name = "ApiKeyPoolsFile";
    static constexpr auto fields =
        std::tuple{field("version", &T::version).defaulted(), field("pools", &T::pools).defaulted()};
};

template <>
struct Schema<routing::ApiKeyEntryView> {
    using T = routing::ApiKeyEntryView;
    static constexpr std::string_view name = "ApiKeyEntryView";
    static constexpr auto fields =
        std::tuple{field("id", &T::id),           field("key", &T::key),     field("keyMasked", &T::key_masked),
                   field("enabled", &T::enabled), field("usage", &T::usage), field("quota", &T::quota).optional()};
};

template <>
struct Schema<routing::ApiKeyPoolView> {
    using T = routing::ApiKeyPoolView;
    static constexpr std::string_view name = "ApiKeyPoolView";
    static constexpr auto fields =
        std::tuple{field("id", &T::id), field("name", &T::name), field("providerId", &T::provider_id),
                   field("selection", &T::selection), field("keys", &T::keys)};
};

}  // namespace vorn::core::record
