#pragma once
// The plug-in panel of the store's pages: a guide to installing plug-ins with the client's own
// tools and, for Claude Code, the plug-ins installed in "~/.claude/plugins". The program
// installs no plug-ins itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"
#include "core/result.hpp"
#include "store/skill_views.hpp"

namespace vorn::store {

struct PluginInstallGuide {
    std::string client;  // "claude" or "codex"
    std::string title;
    std::string summary;
    std::vector<std::string> commands;
    std::optional<std::string> docs_url;
    std::string skills_path;
    std::optional<std::string> plugins_path;
    bool operator==(const PluginInstallGuide&) const = default;
};

struct PluginPanel {
    std::vector<PluginEntry> items;
    PluginInstallGuide guide;
    bool operator==(const PluginPanel&) const = default;
};

// The installed Claude Code plug-ins. Errors: "无法解析用户主目录", a folder that exists but
// cannot be listed (the system's text).
core::Result<std::vector<PluginEntry>> list_claude_plugins();

// " CODEX " (trimmed, lower-cased "codex") gives the Codex guide and no items; anything else
// the Claude Code guide with `list_claude_plugins`, whose failure is the panel's.
core::Result<PluginPanel> plugin_panel(std::string_view client);

}  // namespace vorn::store

namespace vorn::core::record {

template <>
struct Schema<store::PluginInstallGuide> {
    using T = store::PluginInstallGuide;
    static constexpr std::string_view name = "PluginInstallGuide";
    static constexpr auto fields = std::tuple{field("client", &T::client),
                                              field("title", &T::title),
                                              field("summary", &T::summary),
                                              field("commands", &T::commands),
                                              field("docs_url", &T::docs_url).optional(),
                                              field("skills_path", &T::skills_path),
                                              field("plugins_path", &T::plugins_path).optional()};
};

template <>
struct Schema<store::PluginPanel> {
    using T = store::PluginPanel;
    static constexpr std::string_view name = "PluginPanel";
    static constexpr auto fields = std::tuple{field("items", &T::items), field("guide", &T::guide)};
};

}  // namespace vorn::core::record
