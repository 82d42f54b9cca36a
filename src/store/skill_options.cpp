#include "store/skill_options.hpp"

#include <cstdlib>

namespace vorn::store {

// Interim until the known-client table lands: the two clients the store mounts into.
core::Result<std::filesystem::path> agent_skills_dir(std::string_view agent_id) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return core::fail("无法解析 Agent 技能目录");
    std::filesystem::path h(home);
    if (agent_id == "claude-code") return h / ".claude" / "skills";
    return h / ".agents" / "skills";
}

}  // namespace vorn::store
