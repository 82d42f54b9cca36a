// `vorn-cli skill`: the skills store from the console.
#include <filesystem>
#include <string>
#include <variant>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/project_features.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/settings/config_file.hpp"
#include "store/catalog.hpp"
#include "store/install.hpp"
#include "store/mount.hpp"
#include "store/mount_records.hpp"
#include "store/leftovers.hpp"
#include "store/paths.hpp"
#include "store/refresh.hpp"
#include "store/repos.hpp"
#include "store/skill_md.hpp"

namespace vorn::cli {

namespace {

namespace stdfs = std::filesystem;
using store::CatalogSkill;

constexpr std::size_t info_lines = 30;
constexpr std::size_t suggestion_lines = 5;

// A text from a repository, its control characters other than tab as U+FFFD, so that it
// cannot drive the terminal.
std::string safe(std::string_view text) {
    std::string out;
    for (char32_t cp : core::text::decode_scalars(text)) {
        const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
        core::text::append_utf8(out, control ? char32_t{0xFFFD} : cp);
    }
    return out;
}

std::string mount_label(const CatalogSkill& s) {
    if (!s.mounted) return "未挂载";
    if (s.mounted_claude && s.mounted_codex) return "已挂载(claude+codex)";
    if (s.mounted_claude) return "已挂载(claude)";
    if (s.mounted_codex) return "已挂载(codex)";
    return "已挂载";
}

std::string_view target_word(store::MountTarget t) {
    switch (t) {
        case store::MountTarget::Claude: return "Claude";
        case store::MountTarget::Codex: return "Codex";
        default: return "Both";
    }
}

// Names on standard error each enabled repository whose checkout cannot be read, with why;
// returns how many enabled repositories can be read.
std::size_t report_unreadable(const store::StorePaths& paths, const std::vector<store::SkillRepo>& repos) {
    std::size_t readable = 0;
    for (const store::SkillRepo& r : repos) {
        if (!r.enabled) continue;
        if (store::has_repo_copy(paths, r)) {
            ++readable;
            continue;
        }
        notice_line("无法读取技能仓 " + safe(store::repo_label(r)) + "：" +
                    safe(r.last_error.value_or("尚未拉取到本地")));
    }
    return readable;
}

core::Status search(const store::StorePaths& paths, const std::string& keyword) {
    store::GitOptions options;
    options.limits.version = options.limits.ls_remote = options.limits.clone = options.limits.fetch =
        options.limits.reset = std::chrono::seconds(60);
    // A failed fetch is recorded on its repository and reported below.
    (void)store::ensure_preferred_repos(paths, options);
    auto repos = store::load_repos(paths);
    if (!repos) return core::fail(std::move(repos.error()));
    if (std::none_of(repos->begin(), repos->end(), [](const store::SkillRepo& r) { return r.enabled; }))
        return core::fail("暂无可用技能仓库，请先在 VORN 客户端添加");
    if (report_unreadable(paths, *repos) == 0) return core::fail("没有可读取的技能仓库，无法搜索");
    auto catalog = store::list_catalog(paths);
    if (!catalog) return core::fail(std::move(catalog.error()));
    const std::string needle = core::text::to_lower(keyword);
    auto holds = [&](std::string_view text) { return core::text::to_lower(text).find(needle) != std::string::npos; };
    bool any = false;
    for (const auto& s : *catalog) {
        if (!holds(s.name) && !holds(s.id) && !(s.description && holds(*s.description))) continue;
        any = true;
        print_line(safe(s.id) + " | " + safe(s.name) + " | " + safe(s.repo_label));
        if (s.description) print_line("  " + safe(*s.description));
    }
    if (!any) print_line("未找到匹配 \"" + keyword + "\" 的技能");
    return core::ok();
}

// The unreadable repositories on standard error (the catalogue lacks their skills).
core::Status report_repos(const store::StorePaths& paths) {
    auto repos = store::load_repos(paths);
    if (!repos) return core::fail(std::move(repos.error()));
    (void)report_unreadable(paths, *repos);
    return core::ok();
}

core::Status list(const store::StorePaths& paths) {
    if (auto reported = report_repos(paths); !reported) return reported;
    auto catalog = store::list_catalog(paths);
    if (!catalog) return core::fail(std::move(catalog.error()));
    bool any = false;
    for (const auto& s : *catalog) {
        if (!s.staged) continue;
        any = true;
        print_line(safe(s.id) + " | " + safe(s.name) + " | " + mount_label(s));
    }
    if (!any) print_line("暂无已安装技能");
    return core::ok();
}

core::Status info(const store::StorePaths& paths, const std::string& id) {
    if (auto reported = report_repos(paths); !reported) return reported;
    auto catalog = store::list_catalog(paths);
    if (!catalog) return core::fail(std::move(catalog.error()));
    auto found = std::find_if(catalog->begin(), catalog->end(), [&](const CatalogSkill& s) { return s.id == id; });
    if (found == catalog->end()) return core::fail("未找到技能：" + safe(id));
    print_line("ID: " + safe(found->id));
    print_line("名称: " + safe(found->name));
    print_line("来源: " + safe(found->repo_label));
    print_line("路径: " + safe(found->relative_path));
    if (found->description) print_line("描述: " + safe(*found->description));

    const stdfs::path md = paths.skills_dir / found->id / "SKILL.md";
    std::error_code ec;
    if (!stdfs::is_regular_file(md, ec)) return core::ok();
    auto text = core::fs::read_file_limited(md, store::skill_md_limit);
    if (!text || !core::text::is_valid_utf8(*text)) return core::ok();
    print_line("");
    print_line("--- SKILL.md 前 30 行 ---");
    std::string_view rest = *text;
    for (std::size_t n = 0; n < info_lines && !rest.empty(); ++n) {
        const auto cut = rest.find('\n');
        std::string_view line = rest.substr(0, cut);
        if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        print_line(safe(line));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    return core::ok();
}

core::Status suggest(const store::StorePaths& paths) {
    std::error_code ec;
    const auto here = stdfs::current_path(ec);
    if (ec) return core::fail(core::fs::os_error(ec.value()).message);
    auto catalog = store::list_catalog(paths);
    if (!catalog) return core::fail(std::move(catalog.error()));
    const auto tags = detect_project_features(here);
    if (tags.empty()) {
        print_line("当前目录无明显项目特征，未给出建议");
        return core::ok();
    }
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    print_line("检测到项目特征: " + joined);
    auto suggestions = score_suggestions(std::move(*catalog), tags);
    sort_suggestions(suggestions);
    if (suggestions.empty()) {
        print_line("未找到匹配当前项目特征的技能");
        return core::ok();
    }
    print_line("推荐技能：");
    for (std::size_t i = 0; i < suggestions.size() && i < suggestion_lines; ++i)
        print_line("  [score=" + std::to_string(suggestions[i].score) + "] " + safe(suggestions[i].skill.id) + " | " +
                   safe(suggestions[i].skill.name));
    return core::ok();
}

}  // namespace

core::Status run_skill(const command::Skill& options, const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    const auto paths = store::store_paths(loaded->paths.config_dir);
    // What a killed mount or install left goes before anything is listed or changed.
    store::tidy_store(paths);
    return std::visit(
        [&](const auto& a) -> core::Status {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, skill_action::Search>) return search(paths, a.keyword);
            else if constexpr (std::is_same_v<A, skill_action::List>) return list(paths);
            else if constexpr (std::is_same_v<A, skill_action::Info>) return info(paths, a.skill_id);
            else if constexpr (std::is_same_v<A, skill_action::Install>) {
                auto done = store::install_skill(paths, a.skill_id);
                if (!done) return core::fail(std::move(done.error()));
                print_line("已安装：" + a.skill_id);
                return core::ok();
            } else if constexpr (std::is_same_v<A, skill_action::Uninstall>) {
                if (auto done = store::uninstall_skill(paths, a.skill_id); !done) return core::fail(std::move(done.error()));
                print_line("已卸载：" + a.skill_id);
                return core::ok();
            } else if constexpr (std::is_same_v<A, skill_action::Mount>) {
                const auto target = store::parse_mount_target(a.target);
                auto done = store::mount_skill(paths, a.skill_id, target);
                if (!done) return core::fail(std::move(done.error()));
                print_line("已挂载 " + a.skill_id + " 到 " + std::string(target_word(target)));
                return core::ok();
            } else {
                return suggest(paths);
            }
        },
        options.action);
}

}  // namespace vorn::cli
