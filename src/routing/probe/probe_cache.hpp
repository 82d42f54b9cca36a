#pragma once
// The free-route probe cache: per catalogue model id, the last verdict of a free-route test,
// reused while it is fresh and its route's fingerprint is unchanged. Kept in
// "experimental-free-probe-cache.json" in the configuration folder; a run loads it whole,
// changes its own copy and saves it whole. Nothing here fails: a missing, damaged or foreign
// file is an empty cache and a failed save leaves the old file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/time/clock.hpp"
#include "routing/records/free_route.hpp"

namespace vorn::routing::probe {

inline constexpr std::string_view probe_cache_file_name = "experimental-free-probe-cache.json";
inline constexpr std::uint32_t probe_cache_version = 1;

struct FreeProbeCacheEntry {
    bool available = false;
    bool chat_only = false;
    FreeProbeCategory category = FreeProbeCategory::Reject;
    std::optional<std::uint64_t> latency_ms;
    std::optional<double> tokens_per_sec;
    std::string fingerprint;  // route_fingerprint of the route that was tested
    std::uint64_t at_ms = 0;  // when it was stored, ms since the Unix epoch

    bool operator==(const FreeProbeCacheEntry&) const = default;
};

// Model id (trimmed, the catalogue's form) -> its verdict.
using FreeProbeCache = std::map<std::string, FreeProbeCacheEntry>;

// The whole file.
struct FreeProbeCacheFile {
    std::uint32_t version = probe_cache_version;
    FreeProbeCache entries;
};

// How long a verdict of the category stays fresh: 6 h for ok and chat_only, 10 min for
// transient, 1 h for reject.
std::chrono::milliseconds category_lifetime(FreeProbeCategory category);

// The category a row is stored with: its own, else chat_only / ok for an answering row and
// reject for one that did not answer.
FreeProbeCategory stored_category(const FreeRouteRow& row);

// "<config dir>/experimental-free-probe-cache.json".
std::filesystem::path probe_cache_path(const std::filesystem::path& config_dir);

// The entries of the file, or an empty cache when the file is missing, unreadable, not one
// valid document (trailing text included) or of another version.
FreeProbeCache load_probe_cache(const std::filesystem::path& file);

// Writes the cache pretty-printed (version 1) through a temporary file of its own renamed
// over `file`, creating the folder first. Failures are ignored.
void save_probe_cache(const std::filesystem::path& file, const FreeProbeCache& cache);

// Keeps only the entries whose key is one of `models` (each trimmed, exact match); returns
// how many were removed.
std::size_t probe_cache_retain(FreeProbeCache& cache, const std::vector<std::string>& models);

// The entry of the trimmed model when its fingerprint equals `fingerprint` byte for byte and
// its age (now - atMs, 0 when atMs is in the future) is below its category's lifetime.
std::optional<FreeProbeCacheEntry> probe_cache_lookup(const FreeProbeCache& cache, std::string_view model,
                                                      std::string_view fingerprint,
                                                      const core::time::Clock& clock = core::time::system_clock());

// Stores `row` under the trimmed model with `fingerprint` and atMs = now, replacing any
// earlier entry. A speed that is not finite is stored as absent.
void probe_cache_insert(FreeProbeCache& cache, std::string_view model, std::string_view fingerprint,
                        const FreeRouteRow& row, const core::time::Clock& clock = core::time::system_clock());

// The fresh cached verdict of the route (base URL, model) as a row with from_cache set and
// `model` as given, or nothing.
std::optional<FreeRouteRow> cached_route_result(const FreeProbeCache& cache, std::string_view base_url,
                                                std::string_view model,
                                                const core::time::Clock& clock = core::time::system_clock());

// For each catalogue route in order, the row the cache still serves; routes without a fresh
// verdict are left out.
std::vector<FreeRouteRow> list_free_probe_rows(const FreeProbeCache& cache,
                                               const core::time::Clock& clock = core::time::system_clock());

// list_free_probe_rows of the cache file in `config_dir`.
std::vector<FreeRouteRow> list_free_probe_cache(const std::filesystem::path& config_dir,
                                                const core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::routing::probe

namespace vorn::core::record {

template <>
struct Schema<routing::probe::FreeProbeCacheEntry> {
    using T = routing::probe::FreeProbeCacheEntry;
    static constexpr std::string_view name = "FreeProbeCacheEntry";
    static constexpr auto fields = std::tuple{field("available", &T::available),
                                              field("chatOnly", &T::chat_only),
                                              field("category", &T::category),
                                              field("latencyMs", &T::latency_ms).optional(),
                                              field("tokensPerSec", &T::tokens_per_sec).optional(),
                                              field("fingerprint", &T::fingerprint),
                                              field("atMs", &T::at_ms)};
};

template <>
struct Schema<routing::probe::FreeProbeCacheFile> {
    using T = routing::probe::FreeProbeCacheFile;
    static constexpr std::string_view name = "FreeProbeCacheFile";
    static constexpr auto fields = std::tuple{field("version", &T::version), field("entries", &T::entries)};
};

}  // namespace vorn::core::record
