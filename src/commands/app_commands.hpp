#pragma once
// The application commands of this folder, registered in one call.

namespace vorn::commands {

class CommandRegistry;

// The gateway commands and the settings-page commands (and, as they come, the provider,
// model, key and chat commands).
void register_app_commands(CommandRegistry& registry);

}  // namespace vorn::commands
