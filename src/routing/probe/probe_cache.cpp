#include "routing/probe/probe_cache.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "routing/probe/free_route_catalogue.hpp"

namespace vorn::routing::probe {

namespace fs = core::fs;
namespace text = core::text;
using namespace std::chrono_literals;

namespace {

std::uint64_t clock_ms(const core::time::Clock& clock) {
    std::int64_t ms = clock.now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::chrono::milliseconds category_lifetime(FreeProbeCategory category) {
    switch (category) {
        case FreeProbeCategory::Ok:
        case FreeProbeCategory::ChatOnly: return 6h;
        case FreeProbeCategory::Transient: return 10min;
        case FreeProbeCategory::Reject: break;
    }
    return 1h;
}

FreeProbeCategory stored_category(const FreeRouteRow& row) {
    if (row.category) return *row.category;
    if (!row.ok) return FreeProbeCategory::Reject;
    return row.chat_only ? FreeProbeCategory::ChatOnly : FreeProbeCategory::Ok;
}

std::filesystem::path probe_cache_path(const std::filesystem::path& config_dir) {
    return config_dir / std::string(probe_cache_file_name);
}

namespace {

// A model id that occurs twice among the entries makes the file unreadable, as a repeated key
// of any of its objects does.
bool repeats_an_entry(std::string_view bytes) {
    auto parsed = core::json::parse(bytes);
    if (!parsed) return false;  // the record reader says why
    const core::json::Value* entries = parsed->find("entries");
    const core::json::Object* members = entries ? entries->if_object() : nullptr;
    if (!members) return false;
    std::set<std::string_view> seen;
    for (const core::json::Member& m : *members)
        if (!seen.insert(m.key).second) return true;
    return false;
}

}  // namespace

FreeProbeCache load_probe_cache(const std::filesystem::path& file) {
    auto bytes = fs::read_file(file);
    if (!bytes) return {};
    if (repeats_an_entry(*bytes)) return {};
    auto doc = core::record::read_json<FreeProbeCacheFile>(*bytes);
    if (!doc || doc->version != probe_cache_version) return {};
    return std::move(doc->entries);
}

void save_probe_cache(const std::filesystem::path& file, const FreeProbeCache& cache) {
    FreeProbeCacheFile doc{probe_cache_version, cache};
    std::string bytes = core::record::write_json(doc, core::json::Style::Pretty);
    auto folder = file.parent_path();
    if (!folder.empty()) {
        (void)fs::create_folders(folder);
        fs::remove_stale_temps(folder, file.filename().string());
    }
    (void)fs::write_atomic(file, bytes);
}

std::size_t probe_cache_retain(FreeProbeCache& cache, const std::vector<std::string>& models) {
    return std::erase_if(cache, [&](const auto& item) {
        return std::none_of(models.begin(), models.end(),
                            [&](const std::string& m) { return text::trim(m) == item.first; });
    });
}

std::optional<FreeProbeCacheEntry> probe_cache_lookup(const FreeProbeCache& cache, std::string_view model,
                                                      std::string_view fingerprint, const core::time::Clock& clock) {
    auto it = cache.find(std::string(text::trim(model)));
    if (it == cache.end() || it->second.fingerprint != fingerprint) return std::nullopt;
    std::uint64_t now = clock_ms(clock);
    std::uint64_t age = now > it->second.at_ms ? now - it->second.at_ms : 0;
    auto lifetime = static_cast<std::uint64_t>(category_lifetime(it->second.category).count());
    if (age >= lifetime) return std::nullopt;
    return it->second;
}

void probe_cache_insert(FreeProbeCache& cache, std::string_view model, std::string_view fingerprint,
                        const FreeRouteRow& row, const core::time::Clock& clock) {
    FreeProbeCacheEntry entry;
    entry.available = row.ok;
    entry.chat_only = row.chat_only;
    entry.category = stored_category(row);
    entry.latency_ms = row.latency_ms;
    if (row.tokens_per_sec && std::isfinite(*row.tokens_per_sec)) entry.tokens_per_sec = row.tokens_per_sec;
    entry.fingerprint = std::string(fingerprint);
    entry.at_ms = clock_ms(clock);
    cache.insert_or_assign(std::string(text::trim(model)), std::move(entry));
}

std::optional<FreeRouteRow> cached_route_result(const FreeProbeCache& cache, std::string_view base_url,
                                                std::string_view model, const core::time::Clock& clock) {
    auto entry = probe_cache_lookup(cache, model, route_fingerprint(base_url, model), clock);
    if (!entry) return std::nullopt;
    FreeRouteRow row;
    row.model = std::string(model);
    row.ok = entry->available;
    row.latency_ms = entry->latency_ms;
    row.tokens_per_sec = entry->tokens_per_sec;
    row.chat_only = entry->chat_only;
    row.from_cache = true;
    row.category = entry->category;
    return row;
}

std::vector<FreeRouteRow> list_free_probe_rows(const FreeProbeCache& cache, const core::time::Clock& clock) {
    std::vector<FreeRouteRow> rows;
    for (const auto& target : free_route_targets())
        if (auto row = cached_route_result(cache, target.base_url, target.model, clock)) rows.push_back(std::move(*row));
    return rows;
}

std::vector<FreeRouteRow> list_free_probe_cache(const std::filesystem::path& config_dir,
                                                const core::time::Clock& clock) {
    return list_free_probe_rows(load_probe_cache(probe_cache_path(config_dir)), clock);
}

}  // namespace vorn::routing::probe
