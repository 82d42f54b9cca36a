#pragma once
// The model registry store: `model-registry.json` and the list operations the commands use.
// Entries are matched on (provider id, model name), byte for byte.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/model_registry.hpp"

namespace vorn::routing {

// The file as read, version included; a missing, unreadable or invalid file gives an empty
// registry with version 1 (the last two logged).
ModelRegistryFile load_model_registry(const std::filesystem::path& folder);

// Writes the registry's own version and its entries.
core::Status save_model_registry(const std::filesystem::path& folder, const ModelRegistryFile& registry);

// The first matching entry takes the probe (a speed that is not finite stored as 0.0); without
// one a new entry carrying it is appended.
void record_model_probe(std::vector<ModelEntry>& entries, std::string_view provider_id, std::string_view model_name,
                        ModelProbe probe);

// The first matching entry takes the flag; without one a new entry with it is appended.
void set_registry_model_enabled(std::vector<ModelEntry>& entries, std::string_view provider_id,
                                std::string_view model_name, bool enabled);

// A copy of `entries` with a new entry at the end for each listed name (in order, once) that
// has none for this provider. Existing entries are left as they are.
std::vector<ModelEntry> merge_listed_models(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                            const std::vector<std::string>& model_names);

// Copies of this provider's entries for the listed names, in list order, each name once;
// names without an entry are skipped.
std::vector<ModelEntry> registry_entries_for(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                             const std::vector<std::string>& model_names);

// The first matching entry, or null.
const ModelEntry* find_registry_entry(const std::vector<ModelEntry>& entries, std::string_view provider_id,
                                      std::string_view model_name);

}  // namespace vorn::routing
