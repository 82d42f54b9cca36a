#include "store/catalog.hpp"

#include <map>
#include <memory>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/text/utf8.hpp"
#include "store/git_checks.hpp"
#include "store/mount_records.hpp"
#include "store/repos.hpp"
#include "store/skill_md.hpp"
#include "store/store_files.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;

namespace {

bool is_kind(const stdfs::path& p, core::fs::Kind k) {
    auto kind = core::fs::kind_of(p);
    return kind && *kind == k;
}

std::string name_text(const stdfs::path& p) { return core::text::decode_lossy(p.filename().native()); }

struct ScanContext {
    const SkillRepo& repo;
    const std::string label;
    const StagedMeta& staged;
    const MountedMeta& mounted;
    std::vector<CatalogSkill>& out;
};

void scan_repo_skills(const stdfs::path& folder, const std::string& relative, ScanContext& ctx) {
    for (const auto& entry : core::fs::folder_entries(folder)) {
        const std::string name = name_text(entry);
        if (entry.filename() == ".git" || !is_kind(entry, core::fs::Kind::Folder)) continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        // Any SKILL.md that is not a link makes the folder a skill (an unreadable one falls back
        // to the folder's name below).
        auto md = core::fs::kind_of(entry / "SKILL.md");
        if (!md || *md == core::fs::Kind::Missing || *md == core::fs::Kind::Symlink) {
            scan_repo_skills(entry, rel, ctx);
            continue;
        }
        CatalogSkill skill;
        skill.id = make_skill_id(ctx.repo.id, rel);
        auto summary = read_skill_summary(entry / "SKILL.md");
        if (summary) {
            skill.name = std::move(summary->name);
            skill.description = std::move(summary->description);
        } else {
            skill.name = name.empty() ? skill.id : name;
        }
        skill.repo_id = ctx.repo.id;
        skill.repo_label = ctx.label;
        skill.relative_path = rel;
        skill.staged = ctx.staged.skills.contains(skill.id);
        auto flags = skill_mount_flags(ctx.mounted, skill.id);
        skill.mounted = flags.mounted;
        skill.mounted_claude = flags.mounted_claude;
        skill.mounted_codex = flags.mounted_codex;
        ctx.out.push_back(std::move(skill));
    }
}

}  // namespace

bool holds_skill_md(const stdfs::path& folder) { return is_kind(folder / "SKILL.md", core::fs::Kind::File); }

std::vector<stdfs::path> find_skill_dirs(const stdfs::path& folder, int depth) {
    if (holds_skill_md(folder)) return {folder};
    std::vector<stdfs::path> found;
    if (depth >= 5) return found;
    for (const auto& entry : core::fs::folder_entries(folder)) {
        if (name_text(entry).starts_with('.')) continue;
        if (!is_kind(entry, core::fs::Kind::Folder)) continue;
        auto below = find_skill_dirs(entry, depth + 1);
        found.insert(found.end(), below.begin(), below.end());
        if (found.size() > 60) break;
    }
    return found;
}

std::string make_skill_id(std::string_view repo_id, std::string_view relative_path) {
    std::string id(repo_id);
    id += "__";
    for (char c : relative_path) {
        if (c == '/' || c == '\\') id += "--";
        else if (c == ' ') id += '-';
        else id += c;
    }
    return id;
}

core::lists::RepositoryWeights repository_weights(const std::vector<SkillRepo>& repos) {
    core::lists::RepositoryWeights weights;
    for (const auto& r : repos) weights.insert_or_assign(r.id, r.weight);
    return weights;
}

void sort_catalog(std::vector<CatalogSkill>& entries, const core::lists::RepositoryWeights& weights) {
    core::lists::stable_sort_by(entries, [&](const CatalogSkill& a, const CatalogSkill& b) {
        return core::lists::catalog_entry_order({a.repo_id, a.repo_label, a.name}, {b.repo_id, b.repo_label, b.name},
                                                weights);
    });
}

core::Result<std::vector<CatalogSkill>> list_catalog(const StorePaths& paths) {
    auto repos = load_repos(paths);
    if (!repos) return core::fail(std::move(repos.error()));
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    auto mounted = load_mounted(paths);
    if (!mounted) return core::fail(std::move(mounted.error()));

    std::vector<CatalogSkill> entries;
    for (const auto& repo : *repos) {
        if (!repo.enabled || !check_repo_id(repo.id)) continue;
        const auto checkout = paths.cache_dir / repo.id;
        if (!is_kind(checkout, core::fs::Kind::Folder)) continue;
        ScanContext ctx{repo, repo_label(repo), *staged, *mounted, entries};
        scan_repo_skills(checkout, "", ctx);
    }
    sort_catalog(entries, repository_weights(*repos));
    return entries;
}

std::uint64_t count_repo_skills(const StorePaths& paths, std::string_view repo_id) {
    return catalog_skill_counter(paths)(std::string(repo_id));
}

SkillCounter catalog_skill_counter(const StorePaths& paths) {
    auto counts = std::make_shared<std::map<std::string, std::uint64_t>>();
    if (auto catalog = list_catalog(paths))
        for (const auto& e : *catalog) ++(*counts)[e.repo_id];
    return [counts](const std::string& id) -> std::uint64_t {
        auto it = counts->find(id);
        return it == counts->end() ? 0 : it->second;
    };
}

std::vector<RepoView> sorted_repo_views(const std::vector<SkillRepo>& repos, const StorePaths& paths) {
    return sorted_repo_views(repos, catalog_skill_counter(paths));
}

}  // namespace vorn::store
