#include "store/agent_details.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/lists/order.hpp"
#include "core/lists/select.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/client_skill_dirs.hpp"
#include "store/local_skills.hpp"
#include "store/mount_records.hpp"
#include "store/skill_md.hpp"
#include "store/skills_folders.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"
#include "routing/clients/clients.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {

namespace stdfs = std::filesystem;
namespace text = core::text;
using routing::TakeoverProfile;

namespace {

constexpr std::size_t package_json_limit = 1 << 20;

bool is_folder(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}
bool is_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

std::string folder_name_text(const stdfs::path& p) { return text::decode_lossy(p.filename().native()); }

// The canonical form of a path for comparisons; the lexical form when it cannot be resolved.
stdfs::path comparable(const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// The "name" string of a plug-in's package.json; anything else gives none.
std::optional<std::string> package_name(const stdfs::path& folder) {
    auto bytes = core::fs::read_file_limited(folder / "package.json", package_json_limit);
    if (!bytes) return std::nullopt;
    auto doc = core::json::parse(*bytes);
    if (!doc) return std::nullopt;
    const auto* name = doc->find("name");
    if (!name || !name->is_string()) return std::nullopt;
    return name->as_string();
}

bool is_claude_profile(const TakeoverProfile& profile) {
    const std::string id = text::ascii_lower(profile.id);
    return id == "claude" || id == "claude-code" || text::ascii_lower(profile.protocol).find("anthropic") != std::string::npos;
}

std::optional<stdfs::path> plugin_folder_of(const TakeoverProfile& profile, const std::optional<stdfs::path>& root) {
    if (root && is_folder(*root / "plugins")) return *root / "plugins";
    if (is_claude_profile(profile))
        if (auto dir = claude_plugins_dir()) return *dir;
    return std::nullopt;
}

// The candidate configuration files of a profile.
std::vector<stdfs::path> config_candidates(const TakeoverProfile& profile, const routing::KnownClient* client,
                                           const std::optional<stdfs::path>& root) {
    const std::string id = text::ascii_lower(profile.id);
    const bool codex = (client && client->config_kind == routing::ConfigKind::CodexToml) ||
                       (profile.launch_command && *profile.launch_command == "codex");
    const bool claude = client ? client->id == "claude-code"
                               : id.find("claude") != std::string::npos ||
                                     text::ascii_lower(profile.protocol).find("anthropic") != std::string::npos;
    std::vector<stdfs::path> out;
    if (root) {
        std::vector<std::string_view> names;
        if (codex) names = {"config.toml", "config.json"};
        else if (claude) names = {"settings.json", "settings.local.json", ".claude.json"};
        else if (id.find("cursor") != std::string::npos) names = {"argv.json", "mcp.json"};
        else names = {"settings.json", "config.toml", "config.json"};
        for (auto n : names) out.push_back(*root / n);
    }
    if (client && client->settings_path) {
        if (auto p = routing::expand_user_path(*client->settings_path)) out.push_back(*p);
    } else if (codex) {
        if (auto p = routing::expand_user_path("~/.codex/config.toml")) out.push_back(*p);
    }
    if (claude)
        if (auto p = routing::expand_user_path("~/.claude/settings.json")) out.push_back(*p);
    return out;
}

// The length of `bytes` without a character cut off at its end.
std::size_t without_cut_character(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return back < need ? n - back : n;
    }
    return n;
}

struct MarkSources {
    std::vector<std::pair<stdfs::path, std::string>> mounted;  // mount folder -> skill id
    stdfs::path library_root;
    std::vector<std::string> library_ids;
};

MarkSources mark_sources(const StorePaths& paths, const TakeoverProfile& profile) {
    MarkSources s;
    s.library_root = comparable(paths.skills_dir);
    if (auto staged = load_staged(paths))
        for (const auto& [id, record] : staged->skills) s.library_ids.push_back(id);
    auto mounted = load_mounted(paths);
    if (!mounted) return s;
    std::vector<stdfs::path> roots;
    if (auto r = primary_skill_dir(profile)) roots.push_back(comparable(*r));
    if (auto r = routing::primary_agent_skill_dir(profile.id)) roots.push_back(comparable(*r));
    for (const auto& [id, record] : mounted->skills) {
        auto folder = agent_folder_of(record, profile.id);
        if (!folder) continue;
        for (const auto& root : roots) s.mounted.emplace_back(root / *folder, id);
    }
    return s;
}

void mark(SkillFolderEntry& entry, const MarkSources& sources) {
    const auto here = comparable(entry.path);
    for (const auto& [folder, id] : sources.mounted) {
        if (same_folder_path(folder, here)) {
            entry.vorn_mark = "mounted";
            entry.vorn_skill_id = id;
            entry.in_library = true;
            return;
        }
    }
    if (!same_folder_path(here.parent_path(), sources.library_root)) return;
    const std::string leaf = folder_name_text(here);
    if (std::find(sources.library_ids.begin(), sources.library_ids.end(), leaf) == sources.library_ids.end()) return;
    entry.vorn_mark = "library";
    entry.vorn_skill_id = leaf;
    entry.in_library = true;
}

bool by_entry_name(const SkillFolderEntry& a, const SkillFolderEntry& b) {
    return core::lists::by_lowercase_name(a.name, b.name);
}

std::vector<SkillFolderEntry> skill_items(const std::vector<stdfs::path>& folders, const MarkSources& sources) {
    std::vector<SkillFolderEntry> all;
    for (const auto& folder : folders) {
        std::vector<SkillFolderEntry> here;
        for (const auto& entry : core::fs::folder_entries(folder)) {
            const std::string name = folder_name_text(entry);
            if (name.starts_with(".") || !is_folder(entry) || !is_file(entry / "SKILL.md")) continue;
            SkillFolderEntry item;
            item.folder = name;
            item.name = name;
            item.path = core::fs::display(entry);
            if (auto summary = read_skill_summary(entry / "SKILL.md")) {
                item.name = std::move(summary->name);
                item.description = std::move(summary->description);
            }
            mark(item, sources);
            here.push_back(std::move(item));
        }
        std::stable_sort(here.begin(), here.end(), by_entry_name);
        for (auto& item : here) all.push_back(std::move(item));
    }
    std::stable_sort(all.begin(), all.end(), by_entry_name);
    return all;
}

std::optional<std::string> shown(const std::optional<stdfs::path>& p) {
    if (!p) return std::nullopt;
    return core::fs::display(*p);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The last component of a folder path ("a/b/" gives "b").
stdfs::path last_component(const stdfs::path& p) {
    stdfs::path last;
    for (const auto& part : p)
        if (!part.empty() && part != "/") last = part;
    return last;
}

}  // namespace

std::vector<routing::ConfigTarget> list_agent_capabilities() { return routing::config_targets(); }

core::Result<std::vector<PluginEntry>> read_plugin_folder(const stdfs::path& folder, UnlistableFolder unlistable) {
    std::vector<PluginEntry> items;
    std::error_code ec;
    (void)stdfs::status(folder, ec);
    if (ec) return items;  // no metadata: no folder, no plug-ins
    stdfs::directory_iterator it(folder, ec);
    auto listing_failed = [&]() -> core::Result<std::vector<PluginEntry>> {
        if (unlistable == UnlistableFolder::Empty) return std::vector<PluginEntry>{};
        return core::fail(core::fs::os_error(ec.value()).message);
    };
    if (ec) return listing_failed();
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return listing_failed();
        const auto& path = it->path();
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec)) continue;
        const std::string name = folder_name_text(path);
        if (name.starts_with(".")) continue;
        items.push_back({name, core::fs::display(path), package_name(path)});
    }
    if (ec) return listing_failed();
    std::stable_sort(items.begin(), items.end(),
                     [](const PluginEntry& a, const PluginEntry& b) { return core::lists::text_less(a.name, b.name); });
    return items;
}

FilePreview config_file_preview(std::vector<stdfs::path> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), core::lists::by_path_text);
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const stdfs::path& a, const stdfs::path& b) {
                                     return core::lists::path_text(a) == core::lists::path_text(b);
                                 }),
                     candidates.end());
    FilePreview view;
    for (const auto& c : candidates) view.candidates.push_back(core::lists::path_text(c));
    const auto found = std::find_if(candidates.begin(), candidates.end(), is_file);
    if (found == candidates.end()) {
        view.error = "未找到配置文件";
        return view;
    }
    view.path = core::fs::display(*found);
    view.exists = true;

    std::error_code ec;
    const auto size = stdfs::file_size(*found, ec);
    std::ifstream in(*found, std::ios::binary);
    if (ec || !in) {
        view.error = "读取失败：" + core::fs::os_error(ec ? ec.value() : errno).message;
        return view;
    }
    std::string bytes(std::min<std::uintmax_t>(size, config_preview_read_limit), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        view.error = "读取失败：" + core::fs::os_error(errno).message;
        return view;
    }
    const bool whole = bytes.size() >= size;
    if (!whole) bytes.resize(without_cut_character(bytes));
    if (!text::is_valid_utf8(bytes)) {
        view.error = "读取失败：stream did not contain valid UTF-8";
        return view;
    }
    if (size > config_preview_chars) {
        view.content = std::string(text::first_scalars(bytes, config_preview_chars)) +
                       std::string(config_preview_truncated_note);
        view.truncated = true;
    } else {
        view.content = std::move(bytes);
    }
    return view;
}

core::Result<AgentAdvanced> agent_advanced_view(const StorePaths& paths, const stdfs::path& config_dir,
                                                std::string_view profile_id) {
    auto found = find_skill_agent(config_dir, profile_id);
    if (!found) return core::fail("未找到 Agent：" + std::string(profile_id));
    const TakeoverProfile& profile = *found;
    const routing::KnownClient* client = routing::find_known_client(profile.id);

    AgentAdvanced v;
    v.profile_id = profile.id;
    v.profile_name = profile.name;
    const auto root = resolve_settings_path(profile);
    v.settings_root = shown(root);
    v.settings_root_exists = root && is_folder(*root);
    const auto dirs = client_skill_dirs(profile);
    for (const auto& d : dirs) v.skills_dirs.push_back(core::fs::display(d));
    if (!dirs.empty()) {
        v.skills_dir = v.skills_dirs.front();
        v.skills_dir_exists = is_folder(dirs.front());
    }
    v.skill_dirs_text = joined(profile.skill_dirs, ";");
    const auto plugins = plugin_folder_of(profile, root);
    v.plugins_dir = shown(plugins);
    v.plugins_dir_exists = plugins && is_folder(*plugins);

    v.skills = skill_items(dirs, mark_sources(paths, profile));
    if (v.plugins_dir_exists) {
        if (auto items = read_plugin_folder(*plugins, UnlistableFolder::Empty)) v.plugins = std::move(*items);
    }
    v.config = config_file_preview(config_candidates(profile, client, root));
    return v;
}

core::Status save_agent_advanced_paths(const stdfs::path& config_dir, std::string_view profile_id,
                                       std::optional<std::string_view> settings_folder,
                                       std::optional<std::string_view> skill_dirs_text) {
    auto found = find_skill_agent(config_dir, profile_id);
    if (!found) return core::fail("未找到 Agent：" + std::string(profile_id));
    TakeoverProfile profile = std::move(*found);

    if (settings_folder) {
        const std::string trimmed(text::trim(*settings_folder));
        if (trimmed.empty()) {
            profile.settings_path.reset();
        } else {
            auto expanded = routing::expand_user_path(trimmed);
            if (!expanded) return core::fail("无法解析路径：" + trimmed);
            std::error_code ec;
            if (!stdfs::exists(*expanded, ec)) return core::fail("技能目录不存在：" + core::fs::display(*expanded));
            if (!is_folder(*expanded)) return core::fail("不是目录：" + core::fs::display(*expanded));
            profile.settings_path = trimmed;
            profile.settings_dirs = {trimmed};
        }
    }
    if (skill_dirs_text) {
        auto pieces = core::lists::split_list_text(*skill_dirs_text);
        for (const auto& piece : pieces) {
            auto expanded = routing::expand_user_path(piece);
            if (!expanded) return core::fail("无法解析路径：" + piece);
            std::error_code ec;
            if (stdfs::exists(*expanded, ec) && !is_folder(*expanded))
                return core::fail("不是目录：" + core::fs::display(*expanded));
        }
        profile.skill_dirs = std::move(pieces);
    }
    return routing::upsert_custom_profile(config_dir, std::move(profile));
}

core::Result<SkillView> import_client_skill(const StorePaths& paths, std::string_view source,
                                            const core::time::Clock& clock) {
    auto expanded = routing::expand_user_path(text::trim(source));
    if (!expanded || !is_folder(*expanded)) return core::fail("技能目录不存在：" + std::string(source));
    const stdfs::path folder = *expanded;
    const stdfs::path md = folder / "SKILL.md";
    if (!is_file(md)) return core::fail("目录内没有 SKILL.md：" + core::fs::display(folder));

    const auto leaf = last_component(folder.lexically_normal());
    std::string folder_name = leaf.native();
    if (folder_name.empty() || folder_name == "." || folder_name == ".." || !text::is_valid_utf8(folder_name))
        folder_name = "skill";
    std::string name = folder_name;
    std::optional<std::string> description;
    if (auto summary = read_skill_summary(md)) {
        name = std::move(summary->name);
        description = std::move(summary->description);
    }
    const std::string seconds = unix_seconds_string(clock);
    std::string slug = local_skill_slug(folder_name);
    if (slug.empty()) slug = "skill-" + seconds;
    const std::string id = std::string(imported_id_prefix) + slug;

    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto staged = load_staged(paths);
    if (!staged) return core::fail(std::move(staged.error()));
    if (staged->skills.contains(id)) return core::fail("中控库已存在该技能：" + id);
    for (const auto& [other, record] : staged->skills) {
        const auto cut = record.relative_path.rfind('/');
        const std::string last = cut == std::string::npos ? record.relative_path : record.relative_path.substr(cut + 1);
        if (last == folder_name) return core::fail("中控库已存在该技能：" + other);
    }
    const stdfs::path target = paths.skills_dir / id;
    auto kind = core::fs::kind_of(target);
    if (!kind) return core::fail(std::move(kind.error()));
    if (*kind != core::fs::Kind::Missing) return core::fail("中控库目录已存在：" + id);

    if (auto made = ensure_store_folders(paths); !made) return core::fail(std::move(made.error()));
    if (auto copied = routing::replace_dir_staged(folder, target); !copied) return core::fail(std::move(copied.error()));
    staged->skills.insert_or_assign(id, StagedSkillRecord{name, std::string(imported_repo_id), folder_name, seconds});
    if (auto saved = save_staged(paths, *staged); !saved) {
        (void)routing::remove_dir_if_exists(target);
        return core::fail(std::move(saved.error()));
    }

    SkillView v;
    v.id = id;
    v.name = std::move(name);
    v.description = std::move(description);
    v.repo_id = std::string(imported_repo_id);
    v.repo_label = std::string(imported_repo_label);
    v.relative_path = folder_name;
    v.is_local = true;
    return v;
}

}  // namespace vorn::store
