#pragma once
// The desktop program's own commands (desktop-only entries of the one registry).

#include "commands/registry.hpp"

namespace vorn::desktop {

// `focus_main_window`: "主窗口不存在" without `main`, else shows it and gives it the focus
// on the GTK thread. The updater's three commands (desktop/update/commands.hpp) and the
// mascot's (desktop/pet_commands.hpp).
void register_desktop_commands(commands::CommandRegistry& registry);

}  // namespace vorn::desktop
