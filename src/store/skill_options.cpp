#include "store/skill_options.hpp"

#include "core/text/text.hpp"
#include "routing/settings/config_paths.hpp"

namespace vorn::store {

// The two clients the store mounts into by their first skills folder; any other id uses the
// shared "~/.agents/skills".
core::Result<std::filesystem::path> agent_skills_dir(std::string_view agent_id) {
    auto home = routing::settings::home_dir();
    if (!home) return core::fail("无法解析 Agent 技能目录");
    if (core::text::ascii_iequals(agent_id, "claude-code")) return *home / ".claude" / "skills";
    return *home / ".agents" / "skills";
}

}  // namespace vorn::store
