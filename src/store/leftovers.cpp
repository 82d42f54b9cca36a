/*
 * Removes folders that the store's two record files do not account for. The sweep first compares
 * the staging folder with staged.json, then builds from mounted.json a map of client folders with
 * the copies expected in each and compares that with the disk. The staging folder belongs to the
 * store, so names and records decide there; client folders can hold foreign content, so a marker
 * is wanted too, or an empty working folder. The record files are only read, and the caller must
 * hold the store lock unless it uses the entry point that takes it.
 */
#include "store/leftovers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/client_skill_dirs.hpp"
#include "store/constants.hpp"
#include "store/mount_marker.hpp"
#include "store/mount_records.hpp"
#include "store/safe_remove.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;

namespace {

// A path whose kind cannot be read counts as no folder, so the sweep does not take it for an
// unrecorded staged copy.
bool is_folder(const stdfs::path& p) {
    auto kind = core::fs::kind_of(p);
    return kind && *kind == core::fs::Kind::Folder;
}

bool is_empty_folder(const stdfs::path& p) { return is_folder(p) && core::fs::folder_entries(p).empty(); }

// A failed removal is logged and the sweep goes on, so one stuck folder does not keep the others.
// `what` is the message for success only.
void remove_leftover(const stdfs::path& dir, const std::string& name, std::string_view what) {
    if (auto removed = remove_below(dir, name, routing::mount_dir_label); !removed) {
        core::log::warn(store_log_target, "leftover not removed",
                        {{"path", core::fs::display(dir / name)}, {"error", removed.error().chain()}});
        return;
    }
    core::log::info(store_log_target, what, {{"path", core::fs::display(dir / name)}});
}

// One skills folder the store mounts into, with the copies mounted.json places there (skill id
// and folder name).
struct Target {
    // Empty until target_of first meets the folder.
    stdfs::path dir;
    // Both parts must match: a folder marked for skill "a" is not covered by a record that places
    // skill "b" under the same name.
    std::set<std::pair<std::string, std::string>> copies;
};

}  // namespace

// The name must be a dot, some text, a tag and then digits to the end. ".foo.vorn-stage-123" has
// the tag at 4 and the digits "123", so it matches; ".vorn-stage-123" has the tag at 0 and
// ".foo.vorn-stage-" has no digits, so neither does.
bool is_working_folder_name(std::string_view name) {
    if (!name.starts_with('.')) return false;
    for (std::string_view tag : {".vorn-stage-", ".vorn-old-", ".vorn-mount-prep-"}) {
        const auto at = name.rfind(tag);
        if (at == std::string_view::npos || at == 0) continue;
        const std::string_view digits = name.substr(at + tag.size());
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

void tidy_store_locked(const StorePaths& paths, const SkillOptions& options, std::string_view uninstalled) {
    // The store's own staging folder: every entry is ours.
    auto staged = load_staged(paths);
    // Without a readable staged.json every staged folder would look unrecorded, so this part is
    // skipped as a whole.
    if (staged) {
        for (const auto& entry : core::fs::folder_entries(paths.skills_dir)) {
            const std::string name = entry.filename().string();
            // Tested before the record, so working folders go whatever staged.json says. Plain
            // files with other names stay.
            if (is_working_folder_name(name)) remove_leftover(paths.skills_dir, name, "working folder of a killed run removed");
            else if (is_folder(entry) && !staged->skills.contains(name))
                remove_leftover(paths.skills_dir, name, "staged copy without a record removed");
        }
    }

    auto mounted = load_mounted(paths);
    // With no readable mounted.json every marked copy would seem misplaced, so the client folders
    // are left alone.
    if (!mounted) return;
    // Every folder to look at, by its path text: the two clients', and each one a record names.
    std::map<std::string, Target> targets;
    // Folders with the same key share one Target, so a custom path that is also a client's folder
    // is visited once with all its recorded copies. Kept apart, a copy recorded under one would
    // look unrecorded under the other.
    auto target_of = [&](const stdfs::path& dir) -> Target& {
        Target& t = targets[target_key(dir)];
        if (t.dir.empty()) t.dir = dir;
        return t;
    };
    // Added even when no record names them, so that stray copies are found there too.
    for (auto agent : {claude_agent_id, codex_agent_id})
        if (auto dir = options.skills_dir_of(agent)) target_of(*dir);
    // The copies each record names.
    for (const auto& [id, record] : mounted->skills) {
        for (const auto& agent : mounted_agent_ids(record)) {
            auto folder = agent_folder_of(record, agent);
            if (!folder) continue;
            if (auto dir = recorded_agent_skills_dir(paths, options, agent)) target_of(*dir).copies.insert({id, *folder});
        }
        for (const auto& [key, folder] : record.custom_paths) target_of(stdfs::path(key)).copies.insert({id, folder});
    }

    for (const auto& [key, target] : targets) {
        for (const auto& entry : core::fs::folder_entries(target.dir)) {
            const std::string name = entry.filename().string();
            if (is_working_folder_name(name)) {
                std::error_code ec;
                // The marker's own status is read without following links, so a marker that is a
                // dangling link still counts as present.
                if (is_empty_folder(entry) || stdfs::exists(stdfs::symlink_status(entry / std::string(mount_marker_name), ec)))
                    remove_leftover(target.dir, name, "working folder of a killed mount removed");
                // A working folder that was kept also stops here and is not judged as a mounted
                // copy.
                continue;
            }
            // A copy of a skill the store holds (or the one being uninstalled) that no record
            // places here; a marker naming a skill the store does not know is left alone.
            auto id = mount_marker_id(entry);
            if (!id || target.copies.contains({*id, name})) continue;
            // When staged.json could not be read, only copies of the skill being uninstalled can
            // still go.
            if ((staged && staged->skills.contains(*id)) || *id == uninstalled)
                remove_leftover(target.dir, name, "mounted copy without a record removed");
        }
    }
}

// Returns nothing to the caller: if the lock cannot be had, the sweep is skipped with a warning.
void tidy_store(const StorePaths& paths, const SkillOptions& options) {
    auto lock = StoreLock::acquire(paths);
    if (!lock) {
        core::log::warn(store_log_target, "store not tidied", {{"error", lock.error().chain()}});
        return;
    }
    tidy_store_locked(paths, options, {});
}

}  // namespace vorn::store
