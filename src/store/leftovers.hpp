#pragma once
// Making the store's records and the disk agree again after a run that was killed midway.
//
// In the store's `skills` folder: the working folders of a replace (".{name}.vorn-stage-{ns}",
// ".{name}.vorn-old-{ns}", ".{name}.vorn-mount-prep-{ns}") and every folder staged.json does not
// name go. In the skills folders of the clients the store mounts into (Claude Code, Codex, and
// the other agents and custom folders mounted.json names): a working folder goes when it
// carries our marker (or is empty); a folder with our marker of a staged skill that
// mounted.json does not place there goes. A folder without our marker, or with the marker of
// a skill the store does not hold, is never touched. Nothing is removed while a record it
// depends on cannot be read.

#include <string_view>

#include "store/paths.hpp"
#include "store/skill_options.hpp"

namespace vorn::store {

// Whether `name` is one of the working folder names above.
bool is_working_folder_name(std::string_view name);

// The sweep; the caller holds the store lock. Failures are logged and skipped.
// `uninstalled`: a skill just taken out of the store, whose unrecorded copies go too.
void tidy_store_locked(const StorePaths& paths, const SkillOptions& options = {}, std::string_view uninstalled = {});
// The same under the store lock (at start-up).
void tidy_store(const StorePaths& paths, const SkillOptions& options = {});

}  // namespace vorn::store
