#pragma once
// Where the step events of a turn go: the console, nowhere, or a list kept for tests (a window
// form is added where the desktop program hands its host in). A sink may be called from the
// turn's coroutine and from the blocking pool, one call at a time per turn.

#include <mutex>
#include <vector>

#include "agent/state/records.hpp"

namespace vorn::agent {

class StepSink {
public:
    virtual ~StepSink() = default;
    virtual void emit(const StepEvent& event) = 0;
};

// Prints each event in its console form on standard error.
class ConsoleStepSink final : public StepSink {
public:
    void emit(const StepEvent& event) override;
};

// Drops every event.
class NullStepSink final : public StepSink {
public:
    void emit(const StepEvent&) override {}
};

// Keeps every event, in order.
class RecordingStepSink final : public StepSink {
public:
    void emit(const StepEvent& event) override;
    [[nodiscard]] std::vector<StepEvent> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<StepEvent> events_;
};

// The small events of a turn.
StepEvent thinking_event(std::string text);
StepEvent delta_event(std::string text);
StepEvent running_event(std::string text, std::string command);

}  // namespace vorn::agent
