#pragma once
// The agent's commands for the desktop windows: `me_send`, `me_confirm`, `me_dismiss` (a
// conversation action each) and `me_status`, `me_set_place`, `me_create_project`, `me_clear`,
// `me_truncate_last_turn`, `me_open_dir`, `me_stop`. All are of the desktop path only (never on
// the web). Step events go to the calling host's windows as "vorn://me-step" (the compact step
// event), or to the console when there is no host. They all act for the one agent instance
// they are registered with: its lock, its runs, its stop.

#include <memory>

#include "agent/model/step_sink.hpp"
#include "agent/run/agent_instance.hpp"
#include "commands/host.hpp"
#include "commands/registry.hpp"

namespace vorn::agent {

inline constexpr std::string_view step_event_name = "vorn://me-step";

// Sends each event through the host's emit as "vorn://me-step".
class WindowStepSink final : public StepSink {
public:
    explicit WindowStepSink(std::shared_ptr<commands::AppHost> host) : host_(std::move(host)) {}
    void emit(const StepEvent& event) override;

private:
    std::shared_ptr<commands::AppHost> host_;
};

void register_agent_commands(commands::CommandRegistry& registry, std::shared_ptr<AgentInstance> agent);

}  // namespace vorn::agent
