#pragma once
// The provider page's commands: list, save, delete, choose the active one, switch on and off
// (the free channel with its disclaimer and route pings), test a draft and test a stored one;
// and the free channel's probe, listing and restore commands.

namespace vorn::commands {

class CommandRegistry;

// list_providers, save_provider, delete_provider, set_active_provider, set_provider_enabled,
// test_provider_draft, test_provider.
void register_provider_commands(CommandRegistry& registry);

// probe_experimental_free_models, probe_experimental_free_model,
// list_experimental_free_candidates, list_experimental_free_probe_cache,
// restore_experimental_free.
void register_free_channel_commands(CommandRegistry& registry);

}  // namespace vorn::commands
