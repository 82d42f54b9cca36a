#pragma once
// The steps other subsystems hand the quit clean-up, so that it needs none of them.

#include <functional>

#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::commands {

// A step of another subsystem that the quit clean-up runs first (in the order added, on the
// blocking pool; a failure is ignored).
void add_quit_hook(AppRuntime& runtime, std::function<core::Status()> hook);

// The quit hooks in the order added (blocking work); failures ignored.
void run_quit_hooks(AppRuntime& runtime);

}  // namespace vorn::commands
