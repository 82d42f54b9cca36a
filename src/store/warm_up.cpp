/*
 * Turns the outcome of `ensure_preferred_repos` into one log line or none and, only after a fetch,
 * the callback; since nothing is returned, a caller learns of a failure from the log alone.
 */
#include "store/warm_up.hpp"

#include "core/log/log.hpp"
#include "store/refresh.hpp"

namespace vorn::store {

void warm_preferred_skill_repo(const StorePaths& paths, const CatalogChanged& changed, const GitOptions& options) {
    auto ensured = ensure_preferred_repos(paths, options);
    if (!ensured) {
        core::log::warn(app_log_target, "preferred skill repo warm failed", {{"error", ensured.error().message}});
        return;
    }
    if (!ensured->warmed) return;
    core::log::info(app_log_target, "preferred skill repo warmed", {{"message", ensured->message}});
    if (changed) changed();
}

}  // namespace vorn::store
