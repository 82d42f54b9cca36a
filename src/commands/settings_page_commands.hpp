#pragma once
// The preset commands and the workspace-rules commands of the settings pages.

namespace vorn::commands {

class CommandRegistry;

// list_config_presets, save_config_preset, apply_config_preset, delete_config_preset,
// export_config_preset, import_config_preset.
void register_preset_commands(CommandRegistry& registry);

// set_workspace_rules, set_workspace_inject_template, test_workspace_notify,
// default_workspace_inject_template.
void register_workspace_commands(CommandRegistry& registry);

}  // namespace vorn::commands
