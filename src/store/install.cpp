/*
 * Moves a catalogue skill into the store and out again. The public install and uninstall calls
 * only time and log a private step function, which checks the id, takes the store lock and holds
 * it until it returns. An install goes from the cache folder to the staged folder, then to
 * staged.json, then to the copies already mounted in clients. An uninstall starts with the record
 * and ends with the mounts. The first failing step ends the run with its error, except for the
 * unmount, and steps already done are not undone.
 */
#include "store/install.hpp"

#include <algorithm>
#include <chrono>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/catalog.hpp"
#include "store/leftovers.hpp"
#include "store/mount.hpp"
#include "store/mount_records.hpp"
#include "store/safe_remove.hpp"
#include "store/skill_md.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;

namespace {

// Measured on the steady clock, so a change of the system time cannot distort it. The cast drops
// fractions: 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

core::Result<CatalogSkill> install_steps(const StorePaths& paths, std::string_view skill_id, const SkillOptions& options) {
    auto checked = routing::check_path_segment(skill_id, routing::skill_id_label);
    if (!checked) return core::fail(std::move(checked.error()));
    // Held in a local until the function returns, because tidy_store_locked expects its caller to
    // have the lock and the folder and its record must change together.
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    // What a killed mount or install left goes first.
    tidy_store_locked(paths, options);
    // Searching the catalogue proves the id is known and supplies the repository id and relative
    // path from which the source folder is built.
    auto catalog = list_catalog(paths);
    if (!catalog) return core::fail(std::move(catalog.error()));
    auto it = std::find_if(catalog->begin(), catalog->end(), [&](const CatalogSkill& s) { return s.id == skill_id; });
    if (it == catalog->end()) return core::fail("未找到技能：" + std::string(skill_id));
    CatalogSkill skill = *it;
    auto source = skill_source_dir(paths, skill.repo_id, skill.relative_path);
    if (!source) return core::fail(std::move(source.error()));
    // The copy comes before the record, so a failed copy leaves staged.json as it was. For a first
    // install, a run killed between the two leaves a folder without a record, which the next sweep
    // removes.
    if (auto copied = routing::replace_dir_staged(*source, paths.skills_dir / std::string(skill_id)); !copied)
        return core::fail(std::move(copied.error()));
    // At this point the new folder is in place while staged.json still has the previous record, or
    // none.
    options.step("placed");
    // The name is read from the source just copied. The catalogue's name serves when SKILL.md
    // cannot be read, so a missing summary does not fail the install.
    auto summary = read_skill_summary(*source / "SKILL.md");
    std::string name = summary ? summary->name : skill.name;

    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    staged->skills.insert_or_assign(std::string(skill_id), StagedSkillRecord{name, skill.repo_id, skill.relative_path,
                                                                             unix_seconds_string(options.time())});
    if (auto saved = save_staged(paths, *staged); !saved) return core::fail(std::move(saved.error()));
    // The copies in the clients' folders follow the new staged copy.
    auto left = refresh_mounted_copies(paths, skill_id, options);
    if (!left) return core::fail(std::move(left.error()));
    // Copies that could not follow make the whole call fail, although the new staged folder and
    // its record are already saved and stay.
    if (!left->empty()) return core::fail(copies_left_behind(*left));
    // Read after the refresh. The catalogue entry was taken before the install, so its staged and
    // mounted fields are set again before it is returned.
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    auto flags = skill_mount_flags(*mounted, skill_id);
    skill.staged = true;
    skill.mounted = flags.mounted;
    skill.mounted_claude = flags.mounted_claude;
    skill.mounted_codex = flags.mounted_codex;
    return skill;
}

core::Status uninstall_steps(const StorePaths& paths, std::string_view skill_id, const SkillOptions& options) {
    auto checked = routing::check_path_segment(skill_id, routing::skill_id_label);
    if (!checked) return core::fail(std::move(checked.error()));
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    // Erasing an id that is not recorded changes nothing, so a repeated uninstall still goes on to
    // the folder.
    staged->skills.erase(std::string(skill_id));
    // Saved before the folder goes: a run killed in between leaves a folder without a record,
    // which the sweep removes. The reverse order would leave a record naming a missing folder, and
    // the sweep does not repair records.
    if (auto saved = save_staged(paths, *staged); !saved) return saved;
    if (auto removed = remove_below(paths.skills_dir, skill_id, routing::skill_id_label); !removed) return removed;
    // The record and the folder are already gone, so a failure here does not change the result.
    // The sweep below gets the id because staged.json no longer names the skill; copies that
    // mounted.json still lists are left by it.
    if (auto unmounted = unmount_skill(paths, skill_id, MountTarget::Both, options); !unmounted)
        core::log::warn(install_log_target, "unmount during uninstall failed",
                        {{"action", "uninstall"}, {"skill_id", std::string(skill_id)}, {"error", unmounted.error().message}});
    // Every copy carrying our marker of the skill goes, recorded or not.
    tidy_store_locked(paths, options, skill_id);
    return core::ok();
}

}  // namespace

// Empty pieces are skipped, so "a//b/" gives cache/<repo id>/a/b, and an empty relative path gives
// the repository folder itself. A path whose kind cannot be read gets the same error as a missing
// one.
core::Result<stdfs::path> skill_source_dir(const StorePaths& paths, std::string_view repo_id,
                                           std::string_view relative_path) {
    stdfs::path dir = paths.cache_dir / std::string(repo_id);
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        auto slash = relative_path.find('/', start);
        auto part = relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) dir /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    auto kind = core::fs::kind_of(dir);
    if (!kind || *kind == core::fs::Kind::Missing) return core::fail("技能源目录不存在，请先刷新仓库");
    return dir;
}

// The time logged includes any wait for the store lock. The result of the steps is passed on
// unchanged, whether it is a skill or an error.
core::Result<CatalogSkill> install_skill(const StorePaths& paths, std::string_view skill_id, const SkillOptions& options) {
    auto start = std::chrono::steady_clock::now();
    auto result = install_steps(paths, skill_id, options);
    if (result)
        core::log::info(install_log_target, "store skill install succeeded",
                        {{"action", "install"},
                         {"skill_id", std::string(skill_id)},
                         {"source", result->repo_id + ":" + result->relative_path},
                         {"elapsed_ms", elapsed_ms(start)}});
    else
        core::log::warn(install_log_target, "store skill install failed",
                        {{"action", "install"},
                         {"skill_id", std::string(skill_id)},
                         {"error", result.error().message},
                         {"elapsed_ms", elapsed_ms(start)}});
    return result;
}

// Success is logged even when the unmount inside the steps failed; that failure has its own
// warning.
core::Status uninstall_skill(const StorePaths& paths, std::string_view skill_id, const SkillOptions& options) {
    auto start = std::chrono::steady_clock::now();
    auto result = uninstall_steps(paths, skill_id, options);
    if (result)
        core::log::info(install_log_target, "store skill uninstall succeeded",
                        {{"action", "uninstall"}, {"skill_id", std::string(skill_id)}, {"elapsed_ms", elapsed_ms(start)}});
    else
        core::log::warn(install_log_target, "store skill uninstall failed",
                        {{"action", "uninstall"},
                         {"skill_id", std::string(skill_id)},
                         {"error", result.error().message},
                         {"elapsed_ms", elapsed_ms(start)}});
    return result;
}

}  // namespace vorn::store
