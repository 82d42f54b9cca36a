#pragma once
// The updater's three commands of the desktop path: `check_app_update`,
// `open_app_release_page` and `apply_app_update` (which sends "vorn://update-progress" to every
// window through the desktop host).

#include <string_view>

namespace vorn::commands {
class CommandRegistry;
}

namespace vorn::desktop::update {

inline constexpr std::string_view progress_event = "vorn://update-progress";

void register_update_commands(commands::CommandRegistry& registry);

}  // namespace vorn::desktop::update
