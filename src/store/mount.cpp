/*
 * Puts copies of staged skills into agents' skills folders, renews them, takes them out again and
 * keeps mounted.json in step with the disk. Copying goes through copy_into_agent_dir, which builds
 * a marked working folder and renames it into place; unmounting goes through remove_agent_folder,
 * which leaves a folder without the skill's marker alone. mount_skill and unmount_skill take the
 * store lock and load, change and save the records under it, while refresh_mounted_copies relies
 * on the lock its caller holds. Folder names taken from the records are checked as path segments
 * before the disk is touched with them.
 */
#include "store/mount.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/client_skill_dirs.hpp"
#include "store/constants.hpp"
#include "store/leftovers.hpp"
#include "store/safe_remove.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;

namespace {

// Keeps only the verdict of the segment check, so that functions returning a Status can pass its
// error straight on.
core::Status check_name(std::string_view name, std::string_view label) {
    auto checked = routing::check_path_segment(name, label);
    if (!checked) return core::fail(std::move(checked.error()));
    return core::ok();
}

// A path whose kind cannot be read answers false, the same as a path of another kind.
bool is_kind(const stdfs::path& p, core::fs::Kind k) {
    auto kind = core::fs::kind_of(p);
    return kind && *kind == k;
}

// Writes (replacing) the marker file of a working folder, flushed.
core::Status write_marker(const stdfs::path& p, std::string_view text) {
    // O_NOFOLLOW makes the open fail when the marker path is a symlink, so the text is not written
    // through it to a file elsewhere.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return core::fail(core::fs::os_error(errno).wrap("无法写入 " + core::fs::display(p)));
    int e = 0;
    while (!text.empty() && !e) {
        ssize_t n = ::write(fd, text.data(), text.size());
        // A short write drops the part already written and loops for the rest; EINTR leaves both
        // the text and e untouched, so the same bytes are tried again.
        if (n < 0 && errno != EINTR) e = errno;
        else if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!e && ::fsync(fd) != 0) e = errno;
    // The descriptor is closed on every path, but e keeps the first error, so a failed write is
    // not masked by a later failure of close.
    if (::close(fd) != 0 && !e) e = errno;
    if (e) return core::fail(core::fs::os_error(e).wrap("无法写入 " + core::fs::display(p)));
    return core::ok();
}

// What is at `target` when a mount of `skill_id` may take its place: nothing, or our mount of
// that skill; anything else refuses.
core::Result<core::fs::Kind> mountable_kind(const stdfs::path& target, std::string_view skill_id) {
    // The kind is handed back so that the caller knows whether an old tree has to be moved aside:
    // Missing means no, anything else has passed the marker check.
    auto kind = core::fs::kind_of(target);
    if (!kind) return core::fail(std::move(kind.error()));
    if (*kind != core::fs::Kind::Missing && !carries_mount_marker(target, skill_id))
        return core::fail("目标目录已存在且不是 VORN 挂载的该技能：" + core::fs::display(target));
    return *kind;
}

// Nanoseconds since the epoch, used to keep the working folder names of separate runs apart.
std::string stamp() {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

}  // namespace

std::string relative_path_leaf(const StagedSkillRecord& record) {
    // "tools/pdf" gives "pdf"; a path without a slash is its own leaf and comes back whole.
    auto slash = record.relative_path.rfind('/');
    return slash == std::string::npos ? record.relative_path : record.relative_path.substr(slash + 1);
}

core::Result<std::string> mount_folder_name(std::string_view skill_id, const StagedSkillRecord& record) {
    std::string leaf = relative_path_leaf(record);
    // The leaf is preferred because it keeps the skill's own folder name; the id is the fallback
    // when the leaf fails the segment check, and must then pass the same check itself.
    if (routing::check_path_segment(leaf, routing::mount_dir_label)) return leaf;
    if (auto checked = check_name(skill_id, routing::skill_id_label); !checked) return core::fail(std::move(checked.error()));
    return std::string(skill_id);
}

core::Status copy_into_agent_dir(const stdfs::path& source, const stdfs::path& skills_dir, std::string_view name,
                                 std::string_view skill_id, const SkillOptions& options) {
    if (auto checked = check_name(name, routing::mount_dir_label); !checked) return checked;
    if (auto made = core::fs::create_folders(skills_dir); !made) return made;
    const stdfs::path target = skills_dir / std::string(name);
    // Checked before the working folder is made, so a refusal leaves the existing entry untouched
    // and no working folder behind.
    auto kind = mountable_kind(target, skill_id);
    if (!kind) return core::fail(std::move(kind.error()));

    // The working folder carries the marker from its first moment, so that what a killed run
    // leaves here is recognisably ours (tidy_store takes it away); the copy is built there
    // once and takes the folder's place by renames: the target is the old tree or the new one.
    const std::string ns = stamp();
    // Both working names are siblings of the target, so the later steps are plain renames within
    // one parent folder and do not copy the tree again.
    const stdfs::path stage = skills_dir / routing::sibling_name(name, "vorn-stage", ns);
    const stdfs::path old = skills_dir / routing::sibling_name(name, "vorn-old", ns);
    const stdfs::path marker = stage / std::string(mount_marker_name);
    const std::string marker_text = std::string(skill_id) + "\n";
    // Removes the half-built working folder and passes the first error on; a failure of the
    // removal itself is ignored so that it does not hide the cause.
    auto abandon = [&](core::Status s) {
        (void)core::fs::remove_folder(stage);
        return s;
    };
    if (auto made = core::fs::create_folders(stage); !made) return abandon(made);
    // The folder is new and ours alone: the marker is written in place, no temp beside it.
    if (auto marked = write_marker(marker, marker_text); !marked) return abandon(marked);
    options.step("marked");
    if (auto copied = routing::copy_dir_recursive(source, stage); !copied) return abandon(copied);
    // A marker file the source brought along does not name another skill.
    if (auto marked = write_marker(marker, marker_text); !marked) return abandon(marked);
    options.step("copied");
    const bool existed = *kind != core::fs::Kind::Missing;
    // The old tree has to move away first, because a rename cannot replace a folder that still has
    // entries. Up to here the target has not been touched, so abandoning costs only the working
    // folder.
    std::error_code ec;
    if (existed) {
        stdfs::rename(target, old, ec);
        if (ec) return abandon(core::fail(core::fs::os_error(ec.value()).wrap("无法移走旧目录 " + core::fs::display(target))));
    }
    stdfs::rename(stage, target, ec);
    if (ec) {
        // The old tree goes back under its own name before the working folder is dropped. The
        // error reported is that of the failed replacement, whether or not this second rename
        // works.
        std::error_code ignored;
        if (existed) stdfs::rename(old, target, ignored);
        return abandon(core::fail(core::fs::os_error(ec.value()).wrap("无法替换目录 " + core::fs::display(target))));
    }
    // The new copy is already in place, so a failure to delete the old tree does not turn the
    // mount into an error.
    if (existed) (void)core::fs::remove_folder(old);
    options.step("placed");
    return core::ok();
}

// Missing and foreign folders both answer ok, so callers go on to drop their record in either
// case; only a failed check, an unreadable kind or a failed deletion is an error.
core::Status remove_agent_folder(const stdfs::path& skills_dir, std::string_view name, std::string_view skill_id) {
    if (auto checked = check_name(name, routing::mount_dir_label); !checked) return checked;
    const stdfs::path target = skills_dir / std::string(name);
    auto kind = core::fs::kind_of(target);
    if (!kind) return core::fail(std::move(kind.error()));
    if (*kind == core::fs::Kind::Missing) return core::ok();
    if (!carries_mount_marker(target, skill_id)) {
        core::log::warn(store_log_target, "mounted folder is not ours; left in place",
                        {{"path", core::fs::display(target)}, {"skill_id", std::string(skill_id)}});
        return core::ok();
    }
    return remove_below(skills_dir, name, routing::mount_dir_label);
}

core::Result<CatalogSkill> mount_skill(const StorePaths& paths, std::string_view skill_id, MountTarget target,
                                       const SkillOptions& options) {
    // The id becomes a path segment below skills_dir, so it is checked before the lock is taken or
    // any path is built from it.
    if (auto checked = check_name(skill_id, routing::skill_id_label); !checked) return core::fail(std::move(checked.error()));
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    // What a killed mount or install left goes first.
    tidy_store_locked(paths, options);
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    auto entry = staged->skills.find(std::string(skill_id));
    if (entry == staged->skills.end()) return core::fail("技能未安装到暂存区：" + std::string(skill_id));
    const stdfs::path source = paths.skills_dir / std::string(skill_id);
    if (!is_kind(source, core::fs::Kind::Folder)) return core::fail("暂存目录不存在，请重新安装");
    auto folder = mount_folder_name(skill_id, entry->second);
    if (!folder) return core::fail(std::move(folder.error()));

    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    // Starts from the existing record, so that mounting into one agent keeps what is recorded for
    // the others; a skill never mounted starts with an empty one.
    MountedSkillRecord record;
    if (auto it = mounted->skills.find(std::string(skill_id)); it != mounted->skills.end()) record = it->second;

    // Every target is checked first: a folder that is not ours refuses the mount before
    // anything is copied.
    std::vector<std::string_view> agents;
    // Each test excludes the opposite single target: Claude gives only the first agent, Codex only
    // the second, and any other value gives both.
    if (target != MountTarget::Codex) agents.push_back(claude_agent_id);
    if (target != MountTarget::Claude) agents.push_back(codex_agent_id);
    // dirs runs parallel to agents: dirs[k] is the skills folder of agents[k], which the copy loop
    // and take_back both rely on.
    std::vector<stdfs::path> dirs;
    for (auto agent : agents) {
        auto dir = options.skills_dir_of(agent);
        if (!dir) return core::fail(std::move(dir.error()));
        if (auto kind = mountable_kind(*dir / *folder, skill_id); !kind) return core::fail(std::move(kind.error()));
        dirs.push_back(*dir);
    }
    // Each target is recorded as soon as its copy is in place (a copy a killed run placed before
    // its record is one tidy_store takes away); a target that fails takes back the ones this
    // mount added.
    const MountedSkillRecord before = record;
    // Holds only agents whose folder was not recorded under this name before, so taking back does
    // not delete a mount that existed earlier.
    std::vector<std::string_view> added;
    auto take_back = [&](core::Error error) -> core::Result<CatalogSkill> {
        for (std::size_t k = 0; k < agents.size(); ++k) {
            if (std::find(added.begin(), added.end(), agents[k]) == added.end()) continue;
            (void)remove_agent_folder(dirs[k], *folder, skill_id);
        }
        // A skill that had no mounts before loses its entry altogether instead of keeping an empty
        // one; otherwise the earlier record is restored whole, including its mounted_at.
        if (is_unmounted(before)) mounted->skills.erase(std::string(skill_id));
        else mounted->skills.insert_or_assign(std::string(skill_id), before);
        // A failed save is only logged, since the caller needs the error that stopped the mount.
        if (auto saved = save_mounted(paths, *mounted); !saved)
            core::log::warn(store_log_target, "mount record not taken back", {{"error", saved.error().chain()}});
        return core::fail(std::move(error));
    };
    for (std::size_t k = 0; k < agents.size(); ++k) {
        // Must be read before set_agent_folder changes the record. With "pdf" already recorded for
        // Claude, a new mount into both renews that copy; if Codex then fails, the Claude copy
        // stays and only the record is reset.
        const bool had = agent_folder_of(record, agents[k]) == *folder;
        if (auto copied = copy_into_agent_dir(source, dirs[k], *folder, skill_id, options); !copied)
            return take_back(std::move(copied.error()));
        if (!had) added.push_back(agents[k]);
        set_agent_folder(record, agents[k], *folder);
        record.mounted_at = unix_seconds_string(options.time());
        mounted->skills.insert_or_assign(std::string(skill_id), record);
        // The agent is already in added here, so a failed save also takes out the copy just
        // placed.
        if (auto saved = save_mounted(paths, *mounted); !saved) return take_back(std::move(saved.error()));
    }

    // Read from the whole record, not from this call's target: mounting into Codex a skill already
    // in Claude reports both as mounted.
    auto flags = skill_mount_flags(*mounted, skill_id);
    CatalogSkill skill;
    skill.id = std::string(skill_id);
    skill.name = entry->second.name;
    skill.repo_id = entry->second.repo_id;
    skill.repo_label = entry->second.repo_id;
    skill.relative_path = entry->second.relative_path;
    skill.staged = true;
    skill.mounted = flags.mounted;
    skill.mounted_claude = flags.mounted_claude;
    skill.mounted_codex = flags.mounted_codex;
    return skill;
}

// Joins the entries with "；" between them and none before the first, so copies a and b read "a；b".
core::Error copies_left_behind(const std::vector<std::string>& copies) {
    std::string text = "技能已重新安装，但以下挂载副本未能更新，已取消其挂载记录：";
    for (std::size_t i = 0; i < copies.size(); ++i) text += (i ? "；" : "") + copies[i];
    return core::Error(std::move(text));
}

// Collects the copies first, then replaces them one by one. A copy that fails is reported and
// forgotten without stopping the others, and the records are saved once at the end, only when an
// entry was dropped. A skill without a mount record gives an empty list.
core::Result<std::vector<std::string>> refresh_mounted_copies(const StorePaths& paths, std::string_view skill_id,
                                                              const SkillOptions& options) {
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    auto it = mounted->skills.find(std::string(skill_id));
    if (it == mounted->skills.end()) return std::vector<std::string>{};
    MountedSkillRecord& record = it->second;
    const stdfs::path source = paths.skills_dir / std::string(skill_id);

    // One copy the record names, and how the record forgets it.
    struct Copy {
        // Kept as a Result, so an agent whose skills folder cannot be found becomes one failed
        // copy in the loop below instead of ending the whole refresh.
        core::Result<stdfs::path> dir;
        std::string folder;
        std::function<void(MountedSkillRecord&)> forget;
    };
    // The list is complete before any copy is handled, because forget edits the very record that
    // these two loops read.
    std::vector<Copy> copies;
    for (const auto& agent : mounted_agent_ids(record)) {
        auto folder = agent_folder_of(record, agent);
        if (!folder) continue;
        copies.push_back({recorded_agent_skills_dir(paths, options, agent), *folder, [agent](MountedSkillRecord& r) { remove_agent(r, agent); }});
    }
    for (const auto& [key, folder] : record.custom_paths)
        copies.push_back({stdfs::path(key), folder, [key](MountedSkillRecord& r) { clear_custom_path(r, key); }});

    std::vector<std::string> failures;
    bool changed = false;
    std::vector<stdfs::path> done;
    for (auto& copy : copies) {
        // Reports the copy and drops its entry together, so that a copy still holding the old
        // content is no longer recorded as a mount.
        auto fail_copy = [&](const std::string& where, const std::string& cause) {
            failures.push_back(where + "（" + cause + "）");
            copy.forget(record);
            changed = true;
        };
        if (!copy.dir) {
            fail_copy(copy.folder, copy.dir.error().message);
            continue;
        }
        const stdfs::path target = *copy.dir / copy.folder;
        // Two entries can lead to the same path, for example a custom folder that is also an
        // agent's skills folder; that folder is replaced only once.
        if (std::find(done.begin(), done.end(), target) != done.end()) continue;
        done.push_back(target);
        if (auto checked = check_name(copy.folder, routing::mount_dir_label); !checked) {
            fail_copy(core::fs::display(target), checked.error().message);
            continue;
        }
        auto kind = core::fs::kind_of(target);
        // Only a definite Missing counts as gone. When the kind cannot be read, control falls
        // through to copy_into_agent_dir, whose own check fails and lists the copy among the
        // failures.
        if (kind && *kind == core::fs::Kind::Missing) {
            core::log::warn(store_log_target, "mounted copy is gone; record dropped",
                            {{"path", core::fs::display(target)}, {"skill_id", std::string(skill_id)}});
            copy.forget(record);
            changed = true;
            continue;
        }
        if (auto copied = copy_into_agent_dir(source, *copy.dir, copy.folder, skill_id); !copied)
            fail_copy(core::fs::display(target), copied.error().message);
    }
    if (changed) {
        // record refers into this entry, so it must not be used once the entry is erased.
        if (is_unmounted(record)) mounted->skills.erase(it);
        if (auto saved = save_mounted(paths, *mounted); !saved) return core::fail(std::move(saved.error()));
    }
    return failures;
}

// Works on the loaded records in memory and saves them after the chosen agents are done. A repeat
// after a failure gets past folders already deleted, because remove_agent_folder accepts a missing
// one.
core::Status unmount_skill(const StorePaths& paths, std::string_view skill_id, MountTarget target,
                           const SkillOptions& options) {
    if (auto checked = check_name(skill_id, routing::skill_id_label); !checked) return checked;
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    auto it = mounted->skills.find(std::string(skill_id));
    if (it == mounted->skills.end()) return core::fail("技能未挂载：" + std::string(skill_id));
    MountedSkillRecord& record = it->second;

    const bool claude = target != MountTarget::Codex;
    const bool codex = target != MountTarget::Claude;
    auto claude_folder = claude ? claude_folder_of(record) : std::nullopt;
    auto codex_folder = codex ? codex_folder_of(record) : std::nullopt;
    // Both names are checked before the first deletion, so a bad Codex name does not stop the work
    // with the Claude folder already gone.
    for (const auto* f : {&claude_folder, &codex_folder})
        if (*f)
            if (auto checked = check_name(**f, routing::mount_dir_label); !checked) return checked;

    // The folder goes before its entry, so an entry is dropped only after the removal succeeded.
    // An agent with no recorded folder skips the disk and just has its entry cleared.
    auto take_out = [&](std::string_view agent, const std::optional<std::string>& folder) -> core::Status {
        if (folder) {
            auto dir = options.skills_dir_of(agent);
            if (!dir) return core::fail(std::move(dir.error()));
            if (auto removed = remove_agent_folder(*dir, *folder, skill_id); !removed) return removed;
        }
        remove_agent(record, agent);
        return core::ok();
    };
    if (claude)
        if (auto done = take_out(claude_agent_id, claude_folder); !done) return done;
    if (codex)
        if (auto done = take_out(codex_agent_id, codex_folder); !done) return done;
    // A skill still mounted elsewhere, such as in a custom folder, keeps its entry; the entry goes
    // only when no mount is left in it.
    if (is_unmounted(record)) mounted->skills.erase(it);
    return save_mounted(paths, *mounted);
}

core::Result<stdfs::path> resolve_skill_open_path(const StorePaths& paths, std::string_view skill_id, bool staged,
                                                  std::optional<std::string_view> client, const SkillOptions& options) {
    if (auto checked = check_name(skill_id, routing::skill_id_label); !checked) return core::fail(std::move(checked.error()));
    // For a staged skill the client is ignored and the mount records are not read.
    if (staged) {
        auto folder = paths.skills_dir / std::string(skill_id);
        if (!is_kind(folder, core::fs::Kind::Folder)) return core::fail("暂存技能不存在");
        return folder;
    }
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    auto it = mounted->skills.find(std::string(skill_id));
    if (it == mounted->skills.end()) return core::fail("技能未挂载");
    // Only "codex", in any letter case, selects Codex; no client or any other value means Claude.
    const bool codex = client && core::text::ascii_iequals(*client, "codex");
    const auto folder = codex ? it->second.codex_folder : claude_folder_of(it->second);
    const char* missing = codex ? "Codex skills 目录中找不到该技能" : "Claude skills 目录中找不到该技能";
    if (!folder) return core::fail(missing);
    if (auto checked = check_name(*folder, routing::mount_dir_label); !checked) return core::fail(std::move(checked.error()));
    auto dir = options.skills_dir_of(codex ? codex_agent_id : claude_agent_id);
    if (!dir) return core::fail(std::move(dir.error()));
    auto path = *dir / *folder;
    // The record alone is not enough: a copy deleted by hand gives the same message as one never
    // recorded for that client.
    if (!is_kind(path, core::fs::Kind::Folder)) return core::fail(missing);
    return path;
}

}  // namespace vorn::store
