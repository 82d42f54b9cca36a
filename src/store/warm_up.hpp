#pragma once
// The start-up warm-up of the catalogue: fetch the preferred repositories that have no copy
// yet, once, on a worker, and tell the pages when the catalogue changed because of it.

#include <functional>

#include "store/git.hpp"
#include "store/paths.hpp"

namespace vorn::store {

inline constexpr std::string_view app_log_target = "vorn_lib::app";
// The event the pages hear when the catalogue changed.
inline constexpr std::string_view catalog_changed_event = "vorn://skills-catalog-changed";

// Called once when the warm-up fetched something (the desktop emits `catalog_changed_event`).
using CatalogChanged = std::function<void()>;

// Runs `ensure_preferred_repos`: a failure is only logged (WARN "preferred skill repo warm
// failed"); a fetch logs "preferred skill repo warmed" with the status text and calls
// `changed`; nothing to fetch does nothing. Blocks while git runs.
void warm_preferred_skill_repo(const StorePaths& paths, const CatalogChanged& changed, const GitOptions& options = {});

}  // namespace vorn::store
