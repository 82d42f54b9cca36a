#include "routing/stores/model_registry_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "routing/stores/store_file.hpp"
#include "routing/records/model_registry_schema.hpp"

namespace vorn::routing {

namespace {

ModelEntry* find_mut(std::vector<ModelEntry>& entries, std::string_view provider_id, std::string_view model_name) {
    for (auto& e : entries)
        if (e.provider_id == provider_id && e.model_name == model_name) return &e;
    return nullptr;
}

}  // namespace

ModelRegistryFile load_model_registry(const std::filesystem::path& folder) {
    return read_store_document<ModelRegistryFile>(folder, model_registry_store, ModelRegistryFile{});
}

core::Status save_model_registry(const std::filesystem::path& folder, const ModelRegistryFile& registry) {
    return write_store_document<ModelRegistryFile>(folder, model_registry_store, registry.entries, registry.version);
}

const ModelEntry* find_registry_entry(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                      std::string_view model_name) {
    for (const auto& e : entries)
        if (e.provider_id == provider_id && e.model_name == model_name) return &e;
    return nullptr;
}

void record_model_probe(std::vector<ModelEntry>& entries, std::string_view provider_id, std::string_view model_name,
                        ModelProbe probe) {
    probe.tokens_per_sec = finite_speed(probe.tokens_per_sec);
    if (auto* e = find_mut(entries, provider_id, model_name)) {
        e->last_probe = std::move(probe);
        return;
    }
    auto e = new_model_entry(provider_id, model_name);
    e.last_probe = std::move(probe);
    entries.push_back(std::move(e));
}

void set_registry_model_enabled(std::vector<ModelEntry>& entries, std::string_view provider_id,
                                std::string_view model_name, bool enabled) {
    if (auto* e = find_mut(entries, provider_id, model_name)) {
        e->enabled = enabled;
        return;
    }
    auto e = new_model_entry(provider_id, model_name);
    e.enabled = enabled;
    entries.push_back(std::move(e));
}

std::vector<ModelEntry> merge_listed_models(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                            const std::vector<std::string>& model_names) {
    std::vector<ModelEntry> out = entries;
    for (const auto& name : model_names)
        if (!find_mut(out, provider_id, name)) out.push_back(new_model_entry(provider_id, name));
    return out;
}

std::vector<ModelEntry> registry_entries_for(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                             const std::vector<std::string>& model_names) {
    std::vector<ModelEntry> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& name : model_names) {
        if (!seen.insert(name).second) continue;
        if (const auto* e = find_registry_entry(entries, provider_id, name)) out.push_back(*e);
    }
    return out;
}

}  // namespace vorn::routing
