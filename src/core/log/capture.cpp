/*
 * Registers itself with the logger for exactly its own lifetime and stores a copy of each event
 * under its own mutex, so reads return snapshots that later events or a clear leave unchanged.
 */
#include "core/log/capture.hpp"

namespace vorn::core::log {

CaptureSink::CaptureSink() { add_receiver(*this); }

CaptureSink::~CaptureSink() { remove_receiver(*this); }

void CaptureSink::receive(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> CaptureSink::find(Level level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.level == level && e.message == message) out.push_back(e);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace vorn::core::log
