#include "store/mount_records.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace vorn::store {

namespace text = core::text;

namespace {

bool is_claude_alias(std::string_view id) { return text::ascii_iequals(id, "claude") || text::ascii_iequals(id, "claude-code"); }
bool is_codex(std::string_view id) { return text::ascii_iequals(id, "codex"); }

std::optional<std::string> value_at(const std::map<std::string, std::string>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

MountTarget parse_mount_target(std::optional<std::string_view> t) {
    if (!t) return MountTarget::Both;
    std::string v = text::to_lower(text::trim(*t));
    if (v == "claude") return MountTarget::Claude;
    if (v == "codex") return MountTarget::Codex;
    return MountTarget::Both;
}

void set_agent_folder(MountedSkillRecord& r, std::string_view agent, std::string_view folder) {
    r.agents.insert_or_assign(std::string(agent), std::string(folder));
    if (is_codex(agent)) r.codex_folder = std::string(folder);
    if (is_claude_alias(agent)) {
        r.claude_folder = std::string(folder);
        r.folder_name = std::string(folder);
    }
}

void remove_agent(MountedSkillRecord& r, std::string_view agent) {
    std::erase_if(r.agents, [&](const auto& kv) { return text::ascii_iequals(kv.first, agent); });
    if (is_codex(agent)) r.codex_folder.reset();
    if (is_claude_alias(agent)) {
        r.claude_folder.reset();
        r.folder_name.reset();
        std::erase_if(r.agents, [](const auto& kv) { return is_claude_alias(kv.first); });
    }
}

void set_custom_path(MountedSkillRecord& r, std::string_view target, std::string_view folder) {
    r.custom_paths.insert_or_assign(std::string(target), std::string(folder));
}

void clear_custom_path(MountedSkillRecord& r, std::string_view target) { r.custom_paths.erase(std::string(target)); }

std::vector<std::string> mounted_agent_ids(const MountedSkillRecord& r) {
    std::vector<std::string> ids;
    for (const auto& [k, v] : r.agents) ids.push_back(k);
    auto holds = [&](auto pred) { return std::any_of(ids.begin(), ids.end(), pred); };
    if ((r.claude_folder || r.folder_name || r.agents.contains("claude-code") || r.agents.contains("claude")) &&
        !holds([](const std::string& id) { return is_claude_alias(id); }))
        ids.emplace_back(claude_agent_id);
    if (r.codex_folder && !holds([](const std::string& id) { return is_codex(id); })) ids.emplace_back(codex_agent_id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> out;
    for (auto& id : ids)
        if (out.empty() || !text::ascii_iequals(out.back(), id)) out.push_back(std::move(id));
    return out;
}

bool is_unmounted(const MountedSkillRecord& r) { return mounted_agent_ids(r).empty() && r.custom_paths.empty(); }

std::optional<std::string> claude_folder_of(const MountedSkillRecord& r) {
    if (r.claude_folder) return r.claude_folder;
    if (r.folder_name) return r.folder_name;
    if (auto v = value_at(r.agents, "claude-code")) return v;
    return value_at(r.agents, "claude");
}

std::optional<std::string> codex_folder_of(const MountedSkillRecord& r) {
    if (r.codex_folder) return r.codex_folder;
    return value_at(r.agents, "codex");
}

std::optional<std::string> agent_folder_of(const MountedSkillRecord& record, std::string_view agent_id) {
    if (core::text::ascii_iequals(agent_id, "codex")) {
        if (auto f = codex_folder_of(record)) return f;
    } else if (core::text::ascii_iequals(agent_id, "claude") || core::text::ascii_iequals(agent_id, "claude-code")) {
        if (auto f = claude_folder_of(record)) return f;
    }
    for (const auto& [key, folder] : record.agents)
        if (core::text::ascii_iequals(key, agent_id)) return folder;
    return std::nullopt;
}

SkillMountFlags skill_mount_flags(const MountedMeta& meta, std::string_view skill_id) {
    auto it = meta.skills.find(std::string(skill_id));
    if (it == meta.skills.end()) return {};
    const auto& r = it->second;
    SkillMountFlags f;
    f.mounted_claude = r.claude_folder || r.folder_name || r.agents.contains("claude-code") || r.agents.contains("claude");
    f.mounted_codex = r.codex_folder || r.agents.contains("codex");
    f.mounted = f.mounted_claude || f.mounted_codex || !mounted_agent_ids(r).empty();
    return f;
}

}  // namespace vorn::store
