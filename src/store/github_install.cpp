/*
 * Installs skills from a git address: it clones the repository into a temporary folder of the
 * cache, finds the skill folders in it, copies them into the store and records them.
 * install_from_git_url leads the way through shallow_clone, find_skill_dirs and stage_git_skills.
 * A lock named after the repository covers the whole install, while the store lock is taken only
 * once the clone is there, so a slow download does not hold it. stage_git_skills moves earlier
 * copies aside and notes its progress in a Staging, from which roll_back undoes a failed attempt.
 * After a success the mounted copies are refreshed.
 */
#include "store/github_install.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/catalog.hpp"
#include "store/constants.hpp"
#include "store/mount.hpp"
#include "store/repo_url.hpp"
#include "store/repos.hpp"
#include "store/safe_remove.hpp"
#include "store/skill_md.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;
namespace text = core::text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view action = "install_from_git_url";

// Measured on the steady clock, so a change of the system time cannot distort the value.
std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The whole host must match, whatever its case: "GitHub.com" passes, while a subdomain not in the
// list does not.
bool accepted_host(std::string_view host) {
    const std::string lower = text::ascii_lower(host);
    const std::array<std::string_view, 6> hosts = {github_domain, github_www_domain, gitee_domain,
                                                   gitlab_domain, bitbucket_domain,  gitcode_domain};
    return std::find(hosts.begin(), hosts.end(), lower) != hosts.end();
}

// Only ASCII letters, digits, ".", "-" and "_" pass, and the two names with a meaning in paths are
// refused.
bool acceptable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// Example: owner "a.b" and repository "kit" give "a-b-kit". The key goes into the skill ids and
// also names the import lock and the temporary folder.
std::string repo_key(const ParsedRepoUrl& parsed) { return slug_chars(parsed.owner) + "-" + slug_chars(parsed.repo); }

// Turns a path into one name: "skills/./my tool" loses the piece of dots and becomes
// "skills--my-tool". A path with no usable piece, such as the empty one of the clone root, gives
// "root".
std::string path_key(std::string_view relative_path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = relative_path.find_first_of("/\\", start);
        auto piece = text::trim(relative_path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (!piece.empty() && piece.find_first_not_of('.') != std::string_view::npos) pieces.emplace_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    if (pieces.empty()) return "root";
    std::string joined;
    for (const auto& p : pieces) joined += (joined.empty() ? "" : "--") + p;
    // Cleaned after joining; the "--" between the pieces survives because "-" is replaced by
    // itself.
    return slug_chars(joined);
}

// The folder's path below the clone root with "/" separators; empty for the root itself.
std::string relative_text(const stdfs::path& folder, const stdfs::path& root) {
    if (folder == root) return {};
    auto rel = folder.lexically_relative(root);
    // A folder that is not below the root keeps its full path instead of a relative one that
    // climbs out with "..".
    if (rel.empty() || *rel.begin() == "..") rel = folder;
    std::string out = text::decode_lossy(rel.generic_string());
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Puts back what staging changed: the staged records of the snapshot, the earlier folders of
// ids that had one, and no folder for the others.
void roll_back(const StorePaths& paths, const StagedMeta& snapshot, const std::vector<std::string>& ids,
               const std::map<std::string, stdfs::path>& earlier) {
    (void)save_staged(paths, snapshot);
    // Ids without an earlier folder are new, so removing their copy restores the former state. The
    // others are left to the next loop.
    for (const auto& id : ids) {
        if (earlier.contains(id)) continue;
        (void)remove_below(paths.skills_dir, id, routing::skill_id_label);
    }
    for (const auto& [id, aside] : earlier) {
        (void)remove_below(paths.skills_dir, id, routing::skill_id_label);
        // The new copy had to go first, since a rename cannot replace a folder that has content. A
        // failed rename is passed over so that the remaining ids still get their turn.
        std::error_code ec;
        stdfs::rename(aside, paths.skills_dir / id, ec);
    }
}

// Filled step by step while staging runs and passed by reference, so that after a failure it still
// shows how far the work came. ids and names run in parallel, one entry per skill folder copied.
struct Staging {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::map<std::string, stdfs::path> earlier;  // id -> its earlier folder, moved aside
};

core::Status stage_git_skills(const StorePaths& paths, const std::vector<stdfs::path>& found, const stdfs::path& root,
                              const ParsedRepoUrl& parsed, StagedMeta& records, const GitOptions& options,
                              Staging& staging) {
    // Nanoseconds of the system clock make the names of the folders set aside differ from run to
    // run, so one left by an earlier run does not stand in the way.
    const auto stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (const auto& folder : found) {
        const std::string rel = relative_text(folder, root);
        const std::string id = git_skill_id(parsed, rel);
        const stdfs::path target = paths.skills_dir / id;
        // Two folders can end in the same id: "a.b" and "a-b" both give "a-b". The second must not
        // set aside the copy just made for the first, or roll_back would put that back as the
        // earlier state.
        if (!staging.earlier.contains(id) && std::find(staging.ids.begin(), staging.ids.end(), id) == staging.ids.end()) {
            auto kind = core::fs::kind_of(target);
            if (!kind) return core::fail(std::move(kind.error()));
            if (*kind != core::fs::Kind::Missing) {
                // The folder set aside stays within skills_dir, so a plain rename does the move
                // without copying files.
                const stdfs::path aside = paths.skills_dir / routing::sibling_name(id, "vorn-prev", stamp);
                std::error_code ec;
                stdfs::rename(target, aside, ec);
                if (ec) return core::fail(core::fs::os_error(ec.value()));
                staging.earlier.emplace(id, aside);
            }
        }
        // Noted before the copy starts, so roll_back also removes a copy that failed halfway.
        staging.ids.push_back(id);
        if (auto copied = routing::replace_dir_staged(folder, target); !copied) return copied;
        std::string name;
        // The name comes from SKILL.md, else from the folder. For a skill at the clone root the
        // folder name is only that of the temporary folder, so the repository's name is used.
        if (auto summary = read_skill_summary(folder / "SKILL.md")) name = std::move(summary->name);
        else if (folder != root && !folder.filename().empty()) name = text::decode_lossy(folder.filename().native());
        else name = parsed.repo;
        staging.names.push_back(name);
        const auto clock = options.clock ? options.clock : &core::time::system_clock();
        records.skills.insert_or_assign(id, StagedSkillRecord{name, "git-import", rel, unix_seconds_string(*clock)});
    }
    // Saved once, after every copy succeeded; a failure before this leaves the records on disk as
    // they were.
    return save_staged(paths, records);
}

}  // namespace

// Works byte by byte: "v1.2" becomes "v1-2", and a letter of two UTF-8 bytes becomes "--".
std::string slug_chars(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) c = '-';
    return out;
}

// Example: owner "own", repository "kit" and path "skills/pdf" give "git__own-kit__skills--pdf".
// The same input gives the same id, so a repeated install replaces the earlier copy instead of
// adding one.
std::string git_skill_id(const ParsedRepoUrl& parsed, std::string_view relative_path) {
    return "git__" + repo_key(parsed) + "__" + path_key(relative_path);
}

// Returns the branch that was cloned. The folder must be absent or empty when this is called,
// because git refuses to clone into one with content.
core::Result<std::string> shallow_clone(const StorePaths& paths, const ParsedRepoUrl& parsed,
                                        std::optional<std::string_view> branch, const stdfs::path& folder,
                                        const GitOptions& options) {
    const auto start = Clock::now();
    auto settings = load_store_settings(paths);
    if (!settings) return core::fail(std::move(settings.error()));
    // Built only to obtain the address from clone_url_for; the branch to clone comes from the list
    // below, not from this record.
    SkillRepo repo = repo_from_parsed(parsed, "main", 0);
    const std::string address = clone_url_for(repo, settings->github_proxy_prefix);

    std::vector<std::string> branches;
    // A branch named by the caller is the only one tried. Without one, "main" goes first, so it
    // wins in a repository that has both.
    if (branch && !text::trim(*branch).empty()) branches.emplace_back(text::trim(*branch));
    else branches = {"main", "master"};

    std::string detail;
    for (const auto& b : branches) {
        auto ran = git_clone(address, b, folder, options);
        // An error means a value was refused or git did not start, which another branch would not
        // cure. Only a run that failed moves on to the next one.
        if (!ran) return core::fail(std::move(ran.error()));
        if (ran->ok()) {
            core::log::info(github_install_log_target, "shallow clone succeeded",
                            {{"action", "shallow_clone"}, {"source", parsed.label}, {"branch", b},
                             {"elapsed_ms", elapsed_ms(start)}});
            return b;
        }
        // Overwritten on each failure, so the final message carries the reason of the last branch
        // tried. The remains of the clone are removed below, so the next attempt finds no folder
        // in its way.
        detail = ran->detail();
        core::log::warn(github_install_log_target, "shallow clone failed, trying next branch",
                        {{"action", "shallow_clone"}, {"source", parsed.label}, {"branch", b}, {"error", detail}});
        (void)core::fs::remove_folder(folder);
    }
    std::string tried;
    for (const auto& b : branches) tried += (tried.empty() ? "" : " / ") + b;
    return core::fail("克隆失败（已尝试 " + tried + "）：" + (detail.empty() ? "请检查地址、网络或 GitHub 代理设置" : detail));
}

core::Result<GitInstallResult> install_from_git_url(const StorePaths& paths, std::string_view address,
                                                    std::optional<std::string_view> branch, const GitOptions& options) {
    auto parsed = parse_repo_url(address);
    if (!parsed) return core::fail(std::move(parsed.error()));
    // Host, names and the presence of git are settled before a folder is created or a lock is
    // taken.
    if (!accepted_host(parsed->host))
        return core::fail("仅支持 GitHub / Gitee / GitLab / Bitbucket / GitCode 地址，当前为 " + parsed->host);
    if (!acceptable_name(parsed->owner) || !acceptable_name(parsed->repo))
        return core::fail("仓库地址含非法字符：" + parsed->label);
    if (!git_available(options)) return core::fail(std::string(git_missing_message));

    const std::string source = parsed->label;
    core::log::info(github_install_log_target, "git skill install started",
                    {{"action", action}, {"source", source},
                     {"branch", branch ? std::string(*branch) : std::string("default")}});
    const auto start = Clock::now();
    auto warn = [&](std::string_view message, std::initializer_list<core::log::Field> extra) {
        std::vector<core::log::Field> fields{{"action", action}, {"source", source}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        fields.emplace_back("elapsed_ms", elapsed_ms(start));
        core::log::event(core::log::Level::Warn, github_install_log_target, message, fields);
    };

    if (auto made = ensure_store_folders(paths); !made) return core::fail(std::move(made.error()));
    const std::string key = repo_key(*parsed);
    // Held until the function returns. Two installs of one repository would otherwise work in the
    // same temporary folder.
    auto import_lock = acquire_named_lock(paths, "import-" + key);
    if (!import_lock) return core::fail(std::move(import_lock.error()));
    // The name is fixed for each repository, so the removal below also finds what an interrupted
    // install left behind.
    const std::string temp_name = "vorn-import-" + key;
    const stdfs::path temp = stdfs::absolute(paths.cache_dir) / temp_name;
    // Each return after the clone attempt has to call this itself; a new early return needs it
    // too, or the clone stays in the cache.
    auto drop_temp = [&] { (void)remove_below(paths.cache_dir, temp_name, routing::repo_id_label); };
    if (auto removed = remove_below(paths.cache_dir, temp_name, routing::repo_id_label); !removed)
        return core::fail(std::move(removed.error()));

    auto cloned = shallow_clone(paths, *parsed, branch, temp, options);
    if (!cloned) {
        drop_temp();
        warn("git skill install failed at clone", {{"error", cloned.error().message}});
        return core::fail(std::move(cloned.error()));
    }

    const auto found = find_skill_dirs(temp, 0);
    if (found.empty()) {
        drop_temp();
        warn("git skill install aborted", {{"reason", "no skill dirs"}});
        return core::fail("仓库里没有找到 SKILL.md：" + source + "。技能包必须包含 SKILL.md");
    }
    if (found.size() > max_skills_per_install) {
        drop_temp();
        warn("git skill install aborted", {{"reason", "too many skills"}, {"count", found.size()}});
        return core::fail("仓库含 " + std::to_string(found.size()) + " 个技能，超过单次上限 " +
                          std::to_string(max_skills_per_install) + "，请先精简或改用「添加仓库」分批安装");
    }

    // An id the file system cannot hold is refused before anything is staged.
    for (const auto& folder : found) {
        // Uses the same two calls as stage_git_skills, so the ids checked here are the ids staged
        // later.
        if (auto checked = routing::check_path_segment(git_skill_id(*parsed, relative_text(folder, temp)),
                                                       routing::skill_id_label);
            !checked) {
            drop_temp();
            warn("git skill install aborted", {{"reason", "bad skill id"}});
            return core::fail(std::move(checked.error()));
        }
    }

    Staging staging;
    {
        // Held to the end of this block, so reading the records, staging, a rollback and the
        // refresh of mounted copies all happen under one lock.
        auto lock = StoreLock::acquire(paths);
        if (!lock) {
            drop_temp();
            return core::fail(std::move(lock.error()));
        }
        auto records = load_staged(paths);
        if (!records) {
            drop_temp();
            return core::fail(std::move(records.error()));
        }
        // Copied before staging, which changes the records in place; roll_back writes this copy
        // back.
        const StagedMeta snapshot = *records;
        auto staged = stage_git_skills(paths, found, temp, *parsed, *records, options, staging);
        if (!staged) {
            roll_back(paths, snapshot, staging.ids, staging.earlier);
            drop_temp();
            warn("git skill install failed at staging, rolled back", {{"error", staged.error().chain()}});
            return core::fail(std::move(staged.error()).wrap("安装失败，已回滚到安装前状态"));
        }
        // The earlier folders go only now that the new records are saved. From here on the install
        // can no longer be rolled back.
        for (const auto& [id, aside] : staging.earlier) (void)core::fs::remove_folder(aside);
        // The copies in the clients' folders follow the new staged copies.
        SkillOptions skill_options;
        skill_options.clock = options.clock;
        std::vector<std::string> refreshed;
        std::vector<std::string> left;
        for (const auto& id : staging.ids) {
            // ids holds an id twice when two folders share it; its mounted copies are refreshed
            // once.
            if (std::find(refreshed.begin(), refreshed.end(), id) != refreshed.end()) continue;
            refreshed.push_back(id);
            auto copies = refresh_mounted_copies(paths, id, skill_options);
            // Both outcomes feed one list: a failed refresh adds the id with its reason, a
            // successful one adds the copies it reports as left.
            if (!copies) left.push_back(id + "（" + copies.error().message + "）");
            else left.insert(left.end(), copies->begin(), copies->end());
        }
        // The call answers with an error here, yet the new staged copies and their records stay in
        // place.
        if (!left.empty()) {
            drop_temp();
            core::Error error = copies_left_behind(left);
            warn("git skill install left mounted copies behind", {{"error", error.message}});
            return core::fail(std::move(error));
        }
    }

    std::string ids_text;
    for (const auto& id : staging.ids) ids_text += (ids_text.empty() ? "" : ",") + id;
    core::log::info(github_install_log_target, "git skill install succeeded",
                    {{"action", action}, {"source", source}, {"branch", *cloned},
                     {"installed_count", staging.ids.size()}, {"skill_ids", ids_text},
                     {"elapsed_ms", elapsed_ms(start)}});
    drop_temp();

    GitInstallResult result;
    result.source = source;
    result.branch = *cloned;
    result.installed = std::move(staging.names);
    result.skill_ids = std::move(staging.ids);
    // Counts result.skill_ids, because staging.ids has been moved from by now.
    result.note = "已从 " + source + " 安装 " + std::to_string(result.skill_ids.size()) +
                  " 个技能到「技能 → 本地技能」。请在该页勾选技能并挂载到目标 Agent；触发词与优化建议会一并展示。";
    return result;
}

}  // namespace vorn::store
