/*
 * Keeps the repository list in one TOML file: a change loads the list, edits it in memory and
 * writes it back whole under the store lock. add_repo, update_repo and remove_repo hold that lock
 * while they call load_repos, which acquires it again, so StoreLock has to allow nested
 * acquisition. Loading also repairs the built-in entries, which means an edit that lowers the main
 * entry's weight, or the removal of that entry, is undone by the next load.
 */
#include "store/repos.hpp"

#include <algorithm>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/lists/order.hpp"
#include "core/lists/remove.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/constants.hpp"
#include "store/git_checks.hpp"
#include "store/repo_url.hpp"
#include "store/safe_remove.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace text = core::text;

namespace {

// Must stay lower case: points_at_main_repo searches for it in a lower-cased address.
constexpr std::string_view main_repo_path = "/brelwick/loam-skills";
constexpr std::string_view old_main_repo_id = "tarnmoss-loam-skills";

std::string main_repo_address() { return "https://" + std::string(gitee_domain) + std::string(main_repo_path) + ".git"; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The lower-cased clone address holds the main repository's Gitee address.
bool points_at_main_repo(const SkillRepo& r) {
    // A substring test, so the address matches with or without ".git" and whatever the scheme or
    // letter case.
    return contains(text::to_lower(r.clone_url), std::string(gitee_domain) + std::string(main_repo_path));
}

SkillRepo main_repo_entry() {
    // The address is a fixed host/owner/repo form that the parser accepts, which is why the result
    // is dereferenced unchecked. The parser drops ".git", and repo_from_parsed joins owner and
    // repo to "brelwick-loam-skills", the value of main_repo_id.
    auto parsed = parse_repo_url(main_repo_address());
    return repo_from_parsed(*parsed, "main", 200);
}

SkillRepo with(SkillRepo r, std::int32_t weight, bool enabled) {
    r.weight = weight;
    r.enabled = enabled;
    return r;
}

// The built-in entries back in place; true when anything changed.
bool repair_builtins(std::vector<SkillRepo>& repos) {
    // Each repair below tests before it writes, so a second run over a repaired list changes
    // nothing and load_repos does not save again.
    bool changed = false;

    // The main repository.
    auto main = std::find_if(repos.begin(), repos.end(),
                             [](const SkillRepo& r) { return r.id == main_repo_id || points_at_main_repo(r); });
    if (main != repos.end()) {
        // 200 is a floor, not a fixed value: 120 is raised to 200, while 300 stays. The comma
        // keeps both assignments under the one if.
        if (main->weight < 200) main->weight = 200, changed = true;
        // An entry found by its id but pointing elsewhere gets the built-in address, owner and
        // repo back. Its id is left alone, as are its refresh time and last error.
        if (text::trim(main->clone_url).empty() || !points_at_main_repo(*main)) {
            SkillRepo fresh = main_repo_entry();
            main->clone_url = fresh.clone_url;
            main->owner = fresh.owner;
            main->repo = fresh.repo;
            changed = true;
        }
        if (!main->enabled) main->enabled = true, changed = true;
        if (text::trim(main->branch).empty()) main->branch = "main", changed = true;
    } else {
        // The position matters little for the final order, since load_repos sorts after a repair.
        repos.insert(repos.begin(), main_repo_entry());
        changed = true;
    }

    // anthropics/skills.
    auto anthropics =
        std::find_if(repos.begin(), repos.end(), [](const SkillRepo& r) { return r.id == anthropics_repo_id; });
    // This entry is matched by id alone, and just its weight and enabled flag are repaired; its
    // address and branch stay as stored.
    if (anthropics != repos.end()) {
        if (anthropics->weight < 150) anthropics->weight = 150, changed = true;
        if (!anthropics->enabled) anthropics->enabled = true, changed = true;
    } else {
        auto at = repos.empty() ? repos.begin() : repos.begin() + 1;
        repos.insert(at, with(github_repo("anthropics", "skills", "main"), 150, true));
        changed = true;
    }

    for (auto& r : repos) {
        // The earlier main repository on AtomGit sinks below the others.
        bool old_main = r.id == old_main_repo_id ||
                        (contains(text::to_lower(r.clone_url), atomgit_domain) && text::ascii_iequals(r.repo, "loam-skills"));
        // Here 10 is a ceiling: a weight of 80 drops to 10, while 5 stays.
        if (old_main && r.weight > 10) r.weight = 10, changed = true;
        // Optional built-ins that were never fetched are not enabled by a load.
        bool optional_builtin =
            r.id == "ostrel-myclaude" || r.id == "dravik-pellow-skills" || r.id == "composiohq-awesome-claude-skills";
        // The ids compared above are the lower-cased owner-repo form that default_repos produces.
        // Enabling such an entry lasts across loads only once last_refresh_at is set.
        if (optional_builtin && r.enabled && !r.last_refresh_at) r.enabled = false, changed = true;
    }
    return changed;
}

// The caller must already hold the store lock; nothing is locked here. If the folders cannot be
// made, the error is returned before the file is touched.
core::Status save_repos_unlocked(const StorePaths& paths, const std::vector<SkillRepo>& repos) {
    if (auto made = ensure_store_folders(paths); !made) return made;
    std::string bytes = core::record::write_toml(RepoStore{repos});
    // The check handed along accepts text only if parse_repo_store can read it.
    auto saved = save_store_file(paths.repos_file, bytes,
                                 [](std::string_view t) { return parse_repo_store(t).has_value(); });
    if (!saved) return core::fail(saved.error().wrap(core::fs::file_message(core::fs::FileMessage::Write, paths.repos_file)));
    return core::ok();
}

}  // namespace

SkillRepo repo_from_parsed(const ParsedRepoUrl& parsed, std::string_view branch, std::int32_t weight) {
    SkillRepo r;
    // Lower-casing makes "Dravik/pellow-skills" and "dravik/Pellow-Skills" the same id,
    // "dravik-pellow-skills", while owner and repo keep their case for display. The host is not
    // part of the id, so the same owner/repo on two hosts shares one id and add_repo accepts just
    // one of them.
    r.id = text::to_lower(parsed.owner) + "-" + text::to_lower(parsed.repo);
    r.owner = parsed.owner;
    r.repo = parsed.repo;
    r.branch = std::string(text::trim(branch));
    r.clone_url = parsed.clone_url;
    r.weight = weight;
    r.enabled = true;
    return r;
}

// Builds the parsed form directly instead of going through parse_repo_url, so there is no error to
// handle. default_repos replaces the weight of 0 by means of with().
SkillRepo github_repo(std::string_view owner, std::string_view repo, std::string_view branch) {
    ParsedRepoUrl parsed;
    parsed.owner = std::string(text::trim(owner));
    parsed.repo = std::string(text::trim(repo));
    parsed.host = std::string(github_domain);
    parsed.clone_url = github_address(parsed.owner, parsed.repo);
    parsed.label = parsed.owner + "/" + parsed.repo;
    parsed.is_github = true;
    return repo_from_parsed(parsed, branch, 0);
}

std::string github_address(std::string_view owner, std::string_view repo) {
    return "https://" + std::string(github_domain) + "/" + std::string(owner) + "/" + std::string(repo);
}

std::string repo_label(const SkillRepo& repo) {
    // Both names are needed; with just one of them set, the clone address makes the better label.
    if (!repo.owner.empty() && !repo.repo.empty()) return repo.owner + "/" + repo.repo;
    auto url = text::trim(repo.clone_url);
    if (!url.empty()) return std::string(url);
    return github_address(repo.owner, repo.repo);
}

bool is_github_repo(const SkillRepo& repo) {
    auto url = text::trim(repo.clone_url);
    std::string address = url.empty() ? github_address(repo.owner, repo.repo) : std::string(url);
    // Looks anywhere in the address, unlike the parser, which compares the whole host. An address
    // that carries the GitHub domain in its path therefore counts too.
    return contains(text::to_lower(address), github_domain);
}

bool is_preferred_repo(const SkillRepo& repo) {
    return repo.id == main_repo_id || points_at_main_repo(repo) || repo.id == anthropics_repo_id;
}

std::vector<SkillRepo> default_repos() {
    // Listed by falling weight (200, 150, 50, 40, 20), so load_repos can save and return the list
    // without sorting it. The weights and enabled flags of the first two match what
    // repair_builtins enforces.
    return {main_repo_entry(),
            with(github_repo("anthropics", "skills", "main"), 150, true),
            with(github_repo("ComposioHQ", "awesome-claude-skills", "master"), 50, false),
            with(github_repo("Dravik", "pellow-skills", "main"), 40, false),
            with(github_repo("ostrel", "myclaude", "master"), 20, false)};
}

void sort_repos(std::vector<SkillRepo>& repos) {
    core::lists::stable_sort_by(repos, [](const SkillRepo& a, const SkillRepo& b) {
        // Different weights settle the order on their own, so the labels, which are built as new
        // strings, are computed only for a tie.
        if (a.weight != b.weight) return core::lists::repository_order(a.weight, {}, b.weight, {});
        return core::lists::repository_order(a.weight, repo_label(a), b.weight, repo_label(b));
    });
}

// Takes the lock even though it reads, because it may write: the defaults on first use, or a
// repaired list.
core::Result<std::vector<SkillRepo>> load_repos(const StorePaths& paths) {
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto kind = core::fs::kind_of(paths.repos_file);
    if (!kind || *kind == core::fs::Kind::Missing) {
        auto repos = default_repos();
        if (auto saved = save_repos_unlocked(paths, repos); !saved) return core::fail(std::move(saved.error()));
        return repos;
    }
    auto bytes = core::fs::read_text(paths.repos_file);
    if (!bytes) return core::fail(bytes.error().wrap(core::fs::file_message(core::fs::FileMessage::Read, paths.repos_file)));
    auto store = parse_repo_store(*bytes);
    // A file that cannot be parsed is reported and left as it is; the defaults do not replace it.
    if (!store) return core::fail(store.error().wrap("仓库配置格式错误"));
    auto repos = std::move(store->repos);
    // Without a repair the list keeps the order of the file and nothing is written.
    if (repair_builtins(repos)) {
        sort_repos(repos);
        if (auto saved = save_repos_unlocked(paths, repos); !saved) return core::fail(std::move(saved.error()));
    }
    return repos;
}

core::Status save_repos(const StorePaths& paths, const std::vector<SkillRepo>& repos) {
    // The lock covers this write alone. A caller that loaded the list earlier has to hold the lock
    // from its load to this call, or changes made in between are overwritten.
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    return save_repos_unlocked(paths, repos);
}

core::Result<std::vector<SkillRepo>> add_repo(const StorePaths& paths, std::string_view address,
                                              std::string_view branch, std::int32_t weight) {
    // Everything that depends on the arguments alone is checked before the lock is taken, so bad
    // input neither waits for the lock nor creates the file.
    auto trimmed = text::trim(branch);
    if (trimmed.empty()) return core::fail("branch 不能为空");
    // Checked when stored, as before every git run.
    if (auto checked = check_branch(trimmed); !checked) return core::fail(std::move(checked.error()));
    auto parsed = parse_repo_url(address);
    if (!parsed) return core::fail(std::move(parsed.error()));
    SkillRepo entry = repo_from_parsed(*parsed, trimmed, weight);
    // The id later names the folder below the cache, so it must be valid as a path component
    // before it is stored.
    if (auto checked = check_repo_id(entry.id); !checked) return core::fail(std::move(checked.error()));

    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto repos = load_repos(paths);
    if (!repos) return repos;
    // Runs under the same lock as the save, so no other holder can add the same id between check
    // and write. Ids are lower case, so an address differing only in case counts as a duplicate.
    if (std::any_of(repos->begin(), repos->end(), [&](const SkillRepo& r) { return r.id == entry.id; }))
        return core::fail("仓库已存在：" + repo_label(entry));
    repos->push_back(std::move(entry));
    sort_repos(*repos);
    if (auto saved = save_repos_unlocked(paths, *repos); !saved) return core::fail(std::move(saved.error()));
    return repos;
}

core::Result<std::vector<SkillRepo>> update_repo(const StorePaths& paths, std::string_view id,
                                                 std::optional<std::string> branch, std::optional<std::int32_t> weight,
                                                 std::optional<bool> enabled) {
    // Held from load to save, so a change by another holder of the lock cannot be lost in between.
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto repos = load_repos(paths);
    if (!repos) return repos;
    auto it = std::find_if(repos->begin(), repos->end(), [&](const SkillRepo& r) { return r.id == id; });
    if (it == repos->end()) return core::fail("未找到仓库：" + std::string(id));
    if (branch) {
        auto b = text::trim(*branch);
        if (!b.empty()) {
            // A refused branch returns before the save, so the weight and enabled values of the
            // same call are not stored either.
            if (auto checked = check_branch(b); !checked) return core::fail(std::move(checked.error()));
            it->branch = std::string(b);
        }
    }
    // Stored and returned as given, but built-in limits apply again on the next load: the main
    // entry set to 5 comes back as 200.
    if (weight) it->weight = *weight;
    if (enabled) it->enabled = *enabled;
    sort_repos(*repos);
    if (auto saved = save_repos_unlocked(paths, *repos); !saved) return core::fail(std::move(saved.error()));
    return repos;
}

core::Result<std::vector<SkillRepo>> remove_repo(const StorePaths& paths, std::string_view id) {
    // The id names a folder to be deleted, so it is checked before the list is changed.
    if (auto checked = check_repo_id(id); !checked) return core::fail(std::move(checked.error()));
    std::vector<SkillRepo> kept;
    {
        auto lock = StoreLock::acquire(paths);
        if (!lock) return core::fail(std::move(lock.error()));
        auto repos = load_repos(paths);
        if (!repos) return repos;
        // An id that is not in the list is no error: the list is saved and the cache folder is
        // still deleted.
        core::lists::remove_exact(*repos, id, [](const SkillRepo& r) -> const std::string& { return r.id; });
        if (auto saved = save_repos_unlocked(paths, *repos); !saved) return core::fail(std::move(saved.error()));
        kept = std::move(*repos);
    }
    // Runs after the lock's scope has ended, so deleting a large checkout does not hold up other
    // users of the list. If it fails, the caller gets an error although the entry is already gone;
    // calling again with the same id retries the deletion.
    if (auto removed = remove_repo_cache(paths, id); !removed) return core::fail(std::move(removed.error()));
    return kept;
}

core::Status remove_repo_cache(const StorePaths& paths, std::string_view id) {
    // remove_below repeats the id check, which covers callers that come here directly.
    return remove_below(paths.cache_dir, id, routing::repo_id_label);
}

}  // namespace vorn::store
