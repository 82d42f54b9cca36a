#include "store/plugin_panel.hpp"

#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "store/agent_details.hpp"
#include "store/constants.hpp"
#include "store/paths.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::store {

namespace {

std::string skills_path_or(std::string_view agent_id, std::string_view fallback) {
    auto dir = routing::primary_agent_skill_dir(agent_id);
    return dir ? core::fs::display(*dir) : std::string(fallback);
}

PluginInstallGuide codex_guide() {
    return {"codex",
            "Codex 技能与扩展",
            "Codex 与 Claude Code 共用 SKILL.md 格式，但发现路径不同。VORN 商店可将同一技能挂到 Codex "
            "用户目录；插件体系与 Claude Code Marketplace 不同，请使用 Codex 官方方式管理扩展。",
            {"在 Codex CLI 中输入 /skills 浏览已安装技能", "在 Codex CLI 中输入 $skill-name 显式调用技能",
             "在终端执行：codex（进入交互后使用上述命令）"},
            std::string(codex_skills_docs_url),
            skills_path_or("codex", "~/.agents/skills"),
            std::nullopt};
}

PluginInstallGuide claude_guide(std::string plugins_path) {
    return {"claude",
            "Claude Code 插件安装",
            "VORN 暂不提供插件在线安装。请在终端或 Claude Code 内使用官方命令安装插件；技能与插件独立，技能请在本页「技能」或「发现技能」管理。",
            {"在 Claude Code 交互界面输入：/plugin", "在终端执行：claude plugin install <插件名或仓库>",
             "示例：claude plugin install anthropics/claude-code"},
            std::string(claude_plugins_docs_url),
            skills_path_or("claude-code", "~/.claude/skills"),
            std::move(plugins_path)};
}

}  // namespace

core::Result<std::vector<PluginEntry>> list_claude_plugins() {
    auto dir = claude_plugins_dir();
    if (!dir) return core::fail(std::move(dir.error()));
    return read_plugin_folder(*dir, UnlistableFolder::Error);
}

core::Result<PluginPanel> plugin_panel(std::string_view client) {
    if (core::text::ascii_lower(core::text::trim(client)) == "codex") return PluginPanel{{}, codex_guide()};
    auto dir = claude_plugins_dir();
    if (!dir) return core::fail(std::move(dir.error()));
    auto items = read_plugin_folder(*dir, UnlistableFolder::Error);
    if (!items) return core::fail(std::move(items.error()));
    return PluginPanel{std::move(*items), claude_guide(core::fs::display(*dir))};
}

}  // namespace vorn::store
