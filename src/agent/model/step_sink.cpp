#include "agent/model/step_sink.hpp"

#include "agent/model/step_console.hpp"

namespace vorn::agent {

void ConsoleStepSink::emit(const StepEvent& event) { emit_step_to_console(event); }

void RecordingStepSink::emit(const StepEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<StepEvent> RecordingStepSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

StepEvent thinking_event(std::string text) { return StepEvent{"thinking", std::move(text), "", "", std::nullopt, false}; }
StepEvent delta_event(std::string text) { return StepEvent{"delta", std::move(text), "", "", std::nullopt, false}; }
StepEvent running_event(std::string text, std::string command) {
    return StepEvent{"running", std::move(text), std::move(command), "", std::nullopt, false};
}

}  // namespace vorn::agent
