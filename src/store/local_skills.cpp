/*
 * Lists the staged skills, creates new ones written by the user, and mounts or unmounts a
 * selection of them for agents and for one custom folder. Creating, mounting and unmounting take
 * the store lock before they touch the store; listing does not take it. staged.json says which
 * skills exist and mounted.json where their copies are. Mounting and unmounting handle one skill
 * and target at a time, folder first and record second, and save after each, so an error midway
 * leaves the earlier targets done and recorded.
 */
#include "store/local_skills.hpp"

#include <algorithm>
#include <cctype>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/lists/order.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/client_skill_dirs.hpp"
#include "store/mount.hpp"
#include "store/mount_records.hpp"
#include "store/skill_md.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;
namespace text = core::text;

namespace {

// Used both in the new SKILL.md and in the view create_local_skill returns, so the caller sees the
// text that is in the file.
constexpr std::string_view local_description = "说明这个技能做什么、什么时候用（建议写清适用场景与触发条件）。";
constexpr std::string_view unreadable_suggestion = "SKILL.md 缺失或不可读，建议补一份标准技能说明";
// Fits the template of local_skill_md, which leaves the triggers line blank.
constexpr std::string_view new_skill_suggestion = "triggers 为空：填入用户可能说出的词，Agent 更容易命中本技能";

std::string repo_label_of(const std::string& repo_id) { return repo_id == local_repo_id ? "本地自建" : repo_id; }

bool is_folder(const stdfs::path& p) {
    auto kind = core::fs::kind_of(p);
    return kind && *kind == core::fs::Kind::Folder;
}

// Runs before the lock is taken. One bad id refuses the whole selection, so a batch does not stop
// halfway because of a malformed id.
core::Status check_selection(const std::vector<std::string>& skill_ids, const std::vector<std::string>& agent_ids,
                             const std::optional<std::string>& custom) {
    if (skill_ids.empty()) return core::fail("请至少选择一个技能");
    if (agent_ids.empty() && !custom) return core::fail("请选择 Agent，或填写项目/自定义目录");
    // Every id is checked before the store is touched.
    for (const auto& id : skill_ids)
        if (auto checked = routing::check_path_segment(id, routing::skill_id_label); !checked)
            return core::fail(std::move(checked.error()));
    return core::ok();
}

// Blank text counts as not given: "  " gives no value, and check_selection then asks for at least
// one agent.
std::optional<std::string> trimmed_custom(std::optional<std::string_view> custom) {
    if (!custom) return std::nullopt;
    auto t = text::trim(*custom);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The staged skill's folder and mount folder name, checked.
struct Placeable {
    // Both values are owned copies, so they outlive the staged.json data they were taken from.
    stdfs::path folder;
    std::string name;
};
// The id is checked before it is joined to a path. A skill needs both its record and its folder to
// be mounted, and each lack has its own message: not in the store, or to be installed again.
core::Result<Placeable> placeable(const StorePaths& paths, const std::string& skill_id) {
    auto checked = routing::check_path_segment(skill_id, routing::skill_id_label);
    if (!checked) return core::fail(std::move(checked.error()));
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    auto it = staged->skills.find(skill_id);
    if (it == staged->skills.end()) return core::fail("技能未入库：" + skill_id);
    auto folder = paths.skills_dir / skill_id;
    if (!is_folder(folder)) return core::fail("本地技能目录不存在，请重新安装：" + skill_id);
    auto name = mount_folder_name(skill_id, it->second);
    if (!name) return core::fail(std::move(name.error()));
    return Placeable{std::move(folder), std::move(*name)};
}

// Applies `change` to the skill's mount record (a new one when there is none), drops it when
// nothing is left, and saves.
template <class Change>
core::Status update_record(const StorePaths& paths, const std::string& skill_id, Change change) {
    // Reads the file afresh on each call, so every change builds on the one saved before it. The
    // caller must hold the store lock across the read and the save; both callers do.
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    // Creates an empty record when the skill has none, so mounting for the first time needs no
    // separate path.
    auto& record = mounted->skills[skill_id];
    change(record);
    // Ends the life of `record`, which must not be used after this line. It also discards an empty
    // record that was created just above and not filled.
    if (is_unmounted(record)) mounted->skills.erase(skill_id);
    return save_mounted(paths, *mounted);
}

}  // namespace

// Letters are lowered, digits kept, and runs of "-", "_" and white space become one "-";
// everything else is dropped without a separator. "My  Skill_v2!" gives "my-skill-v2" and "a!b"
// gives "ab". A name with no ASCII letter or digit gives an empty string, which the caller must
// handle.
std::string local_skill_slug(std::string_view name) {
    std::string slug;
    for (char32_t cp : text::decode_scalars(name)) {
        // The range test comes first because isalpha is undefined for values beyond unsigned char,
        // which most code points are.
        if (cp < 0x80 && std::isalpha(static_cast<int>(cp))) slug += static_cast<char>(std::tolower(static_cast<int>(cp)));
        else if (cp >= '0' && cp <= '9') slug += static_cast<char>(cp);
        else if (cp == '-' || cp == '_' || text::is_white_space(cp)) {
            // No dash is added at the start or after another dash, so leading and repeated
            // separators vanish here; a trailing one is cut after the loop.
            if (!slug.empty() && slug.back() != '-') slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
    return slug;
}

// The name appears twice, as the `name` field and as the heading. The caller passes it trimmed and
// not empty.
std::string local_skill_md(std::string_view name) {
    const std::string n(name);
    return "---\nname: " + n + "\ndescription: " + std::string(local_description) +
           "\ntriggers: \n---\n\n# " + n +
           "\n\n## 使用场景\n\n在这里写清什么情况下应该调用本技能。\n\n## 步骤\n\n1. 第一步\n2. 第二步\n\n## 示例\n\n"
           "在这里给一个最小可用示例。\n";
}

// Fails only when staged.json or mounted.json cannot be read. A skill with a bad SKILL.md is still
// listed, with its recorded name and a hint, so the user can see and mend it.
core::Result<std::vector<SkillView>> list_local_skills(const StorePaths& paths, const stdfs::path& config_dir) {
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));
    const auto profiles = routing::merged_takeover_profiles(config_dir);
    // Profile ids are compared without regard to ASCII case. An agent with no profile is shown by
    // its id, so a mount recorded for it does not disappear from the list.
    auto profile_name = [&](const std::string& id) {
        for (const auto& p : profiles)
            if (text::ascii_iequals(p.id, id)) return p.name;
        return id;
    };

    std::vector<SkillView> views;
    for (const auto& [id, record] : staged->skills) {
        SkillView v;
        v.id = id;
        v.repo_id = record.repo_id;
        v.repo_label = repo_label_of(record.repo_id);
        v.relative_path = record.relative_path;
        // Either sign is enough: a record with another repository id still counts as local when
        // its id begins with "local__".
        v.is_local = record.repo_id == local_repo_id || id.starts_with("local__");
        // A malformed id is not joined to a path. It is turned into a failed review instead, so it
        // takes the same fallback as an unreadable file.
        auto review = routing::check_path_segment(id, routing::skill_id_label)
                          ? review_skill_md(paths.skills_dir / id / "SKILL.md")
                          : core::Result<SkillReview>(core::fail("bad id"));
        if (review) {
            v.name = std::move(review->name);
            v.description = std::move(review->description);
            v.triggers = std::move(review->triggers);
            v.suggestions = std::move(review->hints);
        } else {
            v.name = record.name;
            v.suggestions = {std::string(unreadable_suggestion)};
        }
        if (auto m = mounted->skills.find(id); m != mounted->skills.end()) {
            for (const auto& agent : mounted_agent_ids(m->second)) v.mounted_agents.push_back({agent, profile_name(agent)});
            for (const auto& [path, folder] : m->second.custom_paths) v.mounted_paths.push_back(path);
            // Sorted so that the order shown does not depend on how the record stores the paths.
            std::sort(v.mounted_paths.begin(), v.mounted_paths.end());
        }
        views.push_back(std::move(v));
    }
    // Skills whose names compare equal keep the order they have in staged.json's map.
    core::lists::stable_sort_by(views,
                                [](const SkillView& a, const SkillView& b) { return core::lists::by_lowercase_name(a.name, b.name); });
    return views;
}

// The id comes from the slug, so different names can collide: "My Skill" and "my_skill" both give
// "local__my-skill", and the second is refused. The name as typed, only trimmed, goes into
// SKILL.md and the record.
core::Result<SkillView> create_local_skill(const StorePaths& paths, std::string_view name, const core::time::Clock& clock) {
    const std::string trimmed(text::trim(name));
    if (trimmed.empty()) return core::fail("技能名称不能为空");
    std::string slug = local_skill_slug(trimmed);
    const std::string seconds = unix_seconds_string(clock);
    // A name without ASCII letters or digits gets the time instead: at second 1700000000 the id is
    // "local__skill-1700000000". The same string is stored as the record's time.
    if (slug.empty()) slug = "skill-" + seconds;
    const std::string id = "local__" + slug;

    // Taken before the existence test, so that two creations of one id cannot both find the folder
    // missing. It also keeps tidy_store out while the folder has no record yet.
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    const stdfs::path folder = paths.skills_dir / id;
    auto kind = core::fs::kind_of(folder);
    if (!kind) return core::fail(std::move(kind.error()));
    // Anything at that path blocks the creation, even a plain file or a folder staged.json does
    // not name, so nothing existing is overwritten.
    if (*kind != core::fs::Kind::Missing) return core::fail("本地技能已存在：" + id);
    if (auto made = core::fs::create_folders(folder); !made) return core::fail(std::move(made.error()));
    if (auto written = core::fs::write_atomic(folder / "SKILL.md", local_skill_md(trimmed)); !written)
        return core::fail(std::move(written.error()));

    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    // The slug doubles as the relative path, since a local skill has no place in a repository.
    staged->skills.insert_or_assign(id, StagedSkillRecord{trimmed, std::string(local_repo_id), slug, seconds});
    if (auto saved = save_staged(paths, *staged); !saved) return core::fail(std::move(saved.error()));

    SkillView v;
    v.id = id;
    v.name = trimmed;
    v.description = std::string(local_description);
    v.repo_id = std::string(local_repo_id);
    v.repo_label = repo_label_of(v.repo_id);
    v.relative_path = slug;
    v.is_local = true;
    v.suggestions = {std::string(new_skill_suggestion)};
    return v;
}

// Answers the number of copies placed: two skills for two agents and a custom folder give 6. An
// error gives no count, yet the copies placed before it stay mounted and recorded. A target that
// already has the skill is copied and counted again.
core::Result<std::uint64_t> mount_skills(const StorePaths& paths, const stdfs::path& config_dir,
                                         const std::vector<std::string>& skill_ids,
                                         const std::vector<std::string>& agent_ids,
                                         std::optional<std::string_view> custom_path, const core::time::Clock& clock) {
    const auto custom = trimmed_custom(custom_path);
    if (auto checked = check_selection(skill_ids, agent_ids, custom); !checked) return core::fail(std::move(checked.error()));
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));

    std::uint64_t placed = 0;
    for (const auto& skill_id : skill_ids) {
        for (const auto& agent_id : agent_ids) {
            // Looked up again for each target, so the record and the folder are known to exist
            // right before the copy.
            auto skill = placeable(paths, skill_id);
            if (!skill) return core::fail(std::move(skill.error()));
            auto profile = find_skill_agent(config_dir, agent_id);
            if (!profile) return core::fail(std::move(profile.error()));
            auto root = primary_skill_dir(*profile);
            if (!root) return core::fail(std::move(root.error()));
            // The record follows only a copy that succeeded, so a failed one adds no entry to
            // mounted.json.
            if (auto copied = copy_into_agent_dir(skill->folder, *root, skill->name, skill_id); !copied)
                return core::fail(std::move(copied.error()));
            auto saved = update_record(paths, skill_id, [&](MountedSkillRecord& r) {
                // Stores the id from the profile that was found, not the text the caller passed.
                set_agent_folder(r, profile->id, skill->name);
                r.mounted_at = unix_seconds_string(clock);
            });
            if (!saved) return core::fail(std::move(saved.error()));
            ++placed;
        }
        if (custom) {
            auto skill = placeable(paths, skill_id);
            if (!skill) return core::fail(std::move(skill.error()));
            auto root = custom_mount_dir(*custom);
            if (!root) return core::fail(std::move(root.error()));
            if (auto copied = copy_into_agent_dir(skill->folder, *root, skill->name, skill_id); !copied)
                return core::fail(std::move(copied.error()));
            // The key is made from the resolved folder, not the typed text. Unmounting builds it
            // the same way, and the two must stay alike or the entry would not be found.
            const std::string key = target_key(*root);
            auto saved = update_record(paths, skill_id, [&](MountedSkillRecord& r) {
                set_custom_path(r, key, skill->name);
                r.mounted_at = unix_seconds_string(clock);
            });
            if (!saved) return core::fail(std::move(saved.error()));
            ++placed;
        }
    }
    return placed;
}

// Answers the number of mounts taken out. A skill or target that is not recorded as mounted is
// passed over without an error and not counted, so repeating a call is harmless and gives 0.
core::Result<std::uint64_t> unmount_skills(const StorePaths& paths, const stdfs::path& config_dir,
                                           const std::vector<std::string>& skill_ids,
                                           const std::vector<std::string>& agent_ids,
                                           std::optional<std::string_view> custom_path) {
    const auto custom = trimmed_custom(custom_path);
    if (auto checked = check_selection(skill_ids, agent_ids, custom); !checked) return core::fail(std::move(checked.error()));
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));

    // Removes `folder` below `root` (ours only), then applies `forget` to the record.
    auto take_out = [&](const std::string& skill_id, const std::optional<stdfs::path>& root, const std::string& folder,
                        auto forget) -> core::Status {
        // The folder name comes from mounted.json, so it is checked before it is used below
        // `root`.
        if (auto checked = routing::check_path_segment(folder, routing::mount_dir_label); !checked)
            return core::fail(std::move(checked.error()));
        // Without a root there is no folder to look in and only the record is changed. If the
        // removal fails, the record stays, so the mount remains known and can be tried again.
        if (root)
            if (auto removed = remove_agent_folder(*root, folder, skill_id); !removed) return removed;
        return update_record(paths, skill_id, forget);
    };

    std::uint64_t removed = 0;
    for (const auto& skill_id : skill_ids) {
        for (const auto& agent_id : agent_ids) {
            if (auto checked = routing::check_path_segment(skill_id, routing::skill_id_label); !checked)
                return core::fail(std::move(checked.error()));
            // Loaded anew for each agent, because take_out saves its own version of the file and
            // an earlier copy would still show the mounts just removed.
            auto mounted = load_mounted(paths);
            if (!mounted) return core::fail(std::move(mounted.error()));
            auto it = mounted->skills.find(skill_id);
            if (it == mounted->skills.end()) continue;
            auto folder = agent_folder_of(it->second, agent_id);
            if (!folder) continue;
            auto dir = agent_skill_dir(config_dir, agent_id);
            // An agent whose folder cannot be resolved, for example because its profile is gone,
            // still has its record cleared; otherwise it could not be unmounted here at all.
            auto done = take_out(skill_id, dir ? std::optional<stdfs::path>(*dir) : std::nullopt, *folder,
                                 [&](MountedSkillRecord& r) { remove_agent(r, agent_id); });
            if (!done) return core::fail(std::move(done.error()));
            ++removed;
        }
        if (custom) {
            if (auto checked = routing::check_path_segment(skill_id, routing::skill_id_label); !checked)
                return core::fail(std::move(checked.error()));
            auto root = custom_mount_dir(*custom);
            if (!root) return core::fail(std::move(root.error()));
            const std::string key = target_key(*root);
            auto mounted = load_mounted(paths);
            if (!mounted) return core::fail(std::move(mounted.error()));
            auto it = mounted->skills.find(skill_id);
            if (it == mounted->skills.end()) continue;
            auto entry = it->second.custom_paths.find(key);
            // The folder is touched only if this record names it, so a custom path the skill was
            // not mounted to is left as it is.
            if (entry == it->second.custom_paths.end()) continue;
            // `entry` points into the local `mounted`, which take_out does not alter because
            // update_record loads its own copy, so the folder name stays valid throughout the
            // call.
            auto done = take_out(skill_id, *root, entry->second, [&](MountedSkillRecord& r) { clear_custom_path(r, key); });
            if (!done) return core::fail(std::move(done.error()));
            ++removed;
        }
    }
    return removed;
}

}  // namespace vorn::store
