/*
 * Registers a log sink that appends each event it receives to a vector, which tests then search by
 * exact message text.
 */
#pragma once
// Captures the adapters' log events for the life of a test.

#include <string>
#include <string_view>
#include <vector>

#include "adapters/common/adapter_log.hpp"

namespace vorn::tests {

class LogCapture {
public:
    LogCapture() {
        adapters::common::set_log_sink([this](const adapters::common::LogEvent& e) { events.push_back(e); });
    }
    // The sink's lambda holds `this`, so it must be replaced before `events` is destroyed.
    ~LogCapture() { adapters::common::set_log_sink({}); }
    // A copy's destructor would clear the sink while the original still relied on it.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& e : events)
            if (e.message == message) ++n;
        return n;
    }
    // Returns the earliest match, or null; the pointer is into `events`, so a later append can
    // invalidate it.
    [[nodiscard]] const adapters::common::LogEvent* find(std::string_view message) const {
        for (const auto& e : events)
            if (e.message == message) return &e;
        return nullptr;
    }

    std::vector<adapters::common::LogEvent> events;
};

}  // namespace vorn::tests
