#pragma once
// The model registry: per provider and model name, whether the user switched the model off
// and what its last probe found. The same records are `model-registry.json` and what the
// pages receive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

using core::record::UtcTime;

// The outcome of one test call to one model.
struct ModelProbe {
    bool ok = false;
    std::uint64_t latency_ms = 0;
    double tokens_per_sec = 0.0;  // always finite: a speed that is not is written as 0.0
    std::uint32_t completion_tokens = 0;
    bool estimated = false;
    UtcTime probed_at{};
    std::optional<std::string> error;
    bool chat_only = false;

    bool operator==(const ModelProbe&) const = default;
};

struct ModelEntry {
    std::string id;
    std::string provider_id;
    std::string model_name;
    bool enabled = true;
    std::optional<ModelProbe> last_probe;

    bool operator==(const ModelEntry&) const = default;
};

// The whole of `model-registry.json`. Unlike the other store files, its version is written
// back as read.
struct ModelRegistryFile {
    std::uint32_t version = 1;
    std::vector<ModelEntry> entries;
};

// A fresh entry: id "<provider id>::<model name>" (nothing trimmed), enabled, never probed.
ModelEntry new_model_entry(std::string_view provider_id, std::string_view model_name);

// A speed as it may be stored: a value that is not finite becomes 0.0.
double finite_speed(double v);

}  // namespace vorn::routing

