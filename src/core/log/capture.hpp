#pragma once
// For tests: collect log events in memory.

#include <mutex>
#include <vector>

#include "core/log/log.hpp"

namespace vorn::core::log {

// While it lives, receives every event (whatever the filter says). Several may be installed.
class CaptureSink final : public EventReceiver {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;
    // Events with this level and exact message.
    std::vector<Event> find(Level level, std::string_view message) const;
    void clear();

    void receive(const Event& e) override;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace vorn::core::log
