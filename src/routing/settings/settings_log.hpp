#pragma once
// The log events of the settings code, written through one call so that they reach the
// program's log writer once it is wired in.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::routing::settings::detail {

enum class LogLevel { Debug, Info, Warn };

using LogField = std::pair<std::string_view, std::string>;

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields);

}  // namespace vorn::routing::settings::detail
