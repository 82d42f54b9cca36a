#pragma once
// The desktop program's own commands (desktop-only entries of the one registry).

#include "commands/registry.hpp"

namespace vorn::desktop {

// The updater's three commands (desktop/update/commands.hpp) and the mascot's
// (desktop/pet_commands.hpp, with `focus_main_window`, which the desktop host answers on the
// GTK thread: "主窗口不存在" without `main`, else shows it and gives it the focus).
void register_desktop_commands(commands::CommandRegistry& registry);

}  // namespace vorn::desktop
