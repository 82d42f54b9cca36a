#include "routing/settings/settings_log.hpp"

namespace vorn::routing::settings::detail {

// The events are dropped until the log writer is wired in; callers pass only masked values.
void log_event(LogLevel, std::string_view, std::string_view, std::initializer_list<LogField>) {}

}  // namespace vorn::routing::settings::detail
