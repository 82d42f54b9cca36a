/*
 * Delivers each event to the capture sinks registered at that moment, when core/log/log.hpp is not
 * available. Sinks join the shared list on construction and leave it on destruction; sinks_mutex
 * guards that list, and each sink's own mutex_ guards its stored events.
 */
#include "gateway/pipeline_log.hpp"

#if !__has_include("core/log/log.hpp")
#include <algorithm>

namespace vorn::gateway::plog {

namespace {
std::mutex sinks_mutex;
std::vector<CaptureSink*> sinks;
}  // namespace

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Event e{level, std::string(target), std::string(message), std::vector<Field>(fields)};
    // Held through delivery, so a sink's destructor waits until receive has returned. The lock
    // order is sinks_mutex, then mutex_.
    std::lock_guard lock(sinks_mutex);
    for (CaptureSink* s : sinks) s->receive(e);
}

CaptureSink::CaptureSink() {
    std::lock_guard lock(sinks_mutex);
    sinks.push_back(this);
}
CaptureSink::~CaptureSink() {
    std::lock_guard lock(sinks_mutex);
    sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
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
void CaptureSink::receive(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
}

}  // namespace vorn::gateway::plog
#endif
