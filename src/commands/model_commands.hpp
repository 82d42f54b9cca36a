#pragma once
// The model commands: a form's upstream model list, the model registry (listing from the
// upstream, switching a model on or off), and the probes of a provider's models.

namespace vorn::commands {

class CommandRegistry;

// list_provider_models, list_model_registry, set_model_enabled, probe_models,
// test_provider_models.
void register_model_commands(CommandRegistry& registry);

}  // namespace vorn::commands
