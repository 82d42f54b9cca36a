#pragma once
// Log events of the adapters: a target, a level, a fixed message and named fields.
//
// The adapters only describe events; where they go is decided once at start-up by the
// program, which installs a sink (the process logger). Without a sink events are dropped.
// Tests install a sink of their own to look at what a conversion reported.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::adapters::common {

enum class LogLevel { Info, Warn };

struct LogField {
    std::string name;
    core::json::Value value;
};

struct LogEvent {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string message;
    std::vector<LogField> fields;

    // The value of a field, or null when the event has no such field.
    [[nodiscard]] const core::json::Value* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs the process-wide sink (an empty function drops events). Set it before requests run;
// it is read without a lock.
void set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::vector<LogField> fields = {});
inline void log_warn(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
    log_event(LogLevel::Warn, target, message, std::move(fields));
}
inline void log_info(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
    log_event(LogLevel::Info, target, message, std::move(fields));
}

// A list of names in debug notation: `["a", "b"]` (each name as a quoted string literal).
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vorn::adapters::common
