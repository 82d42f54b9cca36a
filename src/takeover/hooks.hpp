#pragma once
// The takeover's steps at the command runtime's points: the Codex files after a save, the
// clients following a changed port, and the clients-environment report. Every program that
// builds its runtime passes these in its RuntimeOptions.

#include "commands/runtime.hpp"

namespace vorn::takeover {

commands::RuntimeHooks runtime_hooks();

}  // namespace vorn::takeover
