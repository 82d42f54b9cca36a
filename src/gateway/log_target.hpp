#pragma once
// The log target of the gateway's events.

#include <string_view>

#include "core/log/log.hpp"

namespace vorn::gateway {
inline constexpr std::string_view log_target = "vorn_lib::gateway";
}  // namespace vorn::gateway
