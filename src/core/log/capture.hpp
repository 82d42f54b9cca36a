#pragma once
// For tests: collect log events in memory.

#include <mutex>
#include <vector>

#include "core/log/log.hpp"

namespace vorn::core::log {

// While it lives, receives every event (whatever the filter says). Several may be installed.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;
    // Events with this level and exact message.
    std::vector<Event> find(Level level, std::string_view message) const;
    void clear();

    void receive(const Event& e);

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

namespace test_hooks {
// Undoes init_logging (closes the file), so a test can set logging up again.
void reset();
}  // namespace test_hooks

}  // namespace vorn::core::log
