#pragma once
// How the model registry records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/model_registry.hpp".

#include "core/record/record.hpp"
#include "routing/records/model_registry.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::ModelProbe> {
    using T = routing::ModelProbe;
    static constexpr std::string_view name = "ModelProbe";
    static constexpr auto fields = std::tuple{
        field("ok", &T::ok),
        field("latencyMs", &T::latency_ms),
        field("tokensPerSec", &T::tokens_per_sec)
            .with([](double& out, const Value& v, Reader& r) { return Codec<double>::read(out, v, r); },
                  [](const double& d) { return Value(routing::finite_speed(d)); }),
        field("completionTokens", &T::completion_tokens),
        field("estimated", &T::estimated),
        field("probedAt", &T::probed_at),
        field("error", &T::error).optional(),
        field("chatOnly", &T::chat_only).defaulted()};
};

template <>
struct Schema<routing::ModelEntry> {
    using T = routing::ModelEntry;
    static constexpr std::string_view name = "ModelEntry";
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("providerId", &T::provider_id),
                                              field("modelName", &T::model_name),
                                              field("enabled", &T::enabled).defaulted(),
                                              field("lastProbe", &T::last_probe).optional_tail()};
};

template <>
struct Schema<routing::ModelRegistryFile> {
    using T = routing::ModelRegistryFile;
    static constexpr std::string_view name = "ModelRegistryFile";
    static constexpr auto fields =
        std::tuple{field("version", &T::version).defaulted(), field("entries", &T::entries).defaulted()};
};

}  // namespace vorn::core::record
