/*
 * Holds one process-wide sink in a function-local static: set_log_sink replaces it, and log_event
 * hands it the event it has built.
 */
#include "adapters/common/adapter_log.hpp"

#include <utility>

#include "core/json/write.hpp"

namespace vorn::adapters::common {

namespace {
// Built on first use, so an event logged during static initialisation still finds a constructed
// sink.
LogSink& sink() {
    static LogSink s;
    return s;
}
}  // namespace

const core::json::Value* LogEvent::field(std::string_view name) const {
    // The first match wins; the pointer is into this event's own fields.
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

void set_log_sink(LogSink s) { sink() = std::move(s); }

void log_event(LogLevel level, std::string_view target, std::string_view message, std::vector<LogField> fields) {
    const LogSink& s = sink();
    // Returns before the target and message are copied.
    if (!s) return;
    LogEvent ev{level, std::string(target), std::string(message), std::move(fields)};
    s(ev);
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        core::json::append_quoted(out, items[k]);
    }
    out += ']';
    return out;
}

}  // namespace vorn::adapters::common
