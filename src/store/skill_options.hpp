#pragma once
// What the skill operations of the store are given beside the store's paths: where a client
// agent keeps its skills, and the clock of their time stamps. Both injectable for tests.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::store {

// The skills folder of a client agent ("claude-code": ~/.claude/skills, "codex":
// ~/.agents/skills), or the error of its lookup.
using AgentSkillsDir = std::function<core::Result<std::filesystem::path>(std::string_view agent_id)>;

struct SkillOptions {
    AgentSkillsDir agent_dir;                  // the known clients' primary skills folder when empty
    const core::time::Clock* clock = nullptr;  // the system clock when null
    // Called at each step of a mount's copy ("marked", "copied", "placed") and of an install
    // ("placed", before the record): tests end the process there as a kill would.
    std::function<void(std::string_view step)> at_step;

    core::Result<std::filesystem::path> skills_dir_of(std::string_view agent_id) const {
        return agent_dir ? agent_dir(agent_id) : routing::primary_agent_skill_dir(agent_id);
    }
    const core::time::Clock& time() const { return clock ? *clock : core::time::system_clock(); }
    void step(std::string_view name) const {
        if (at_step) at_step(name);
    }
};

}  // namespace vorn::store
