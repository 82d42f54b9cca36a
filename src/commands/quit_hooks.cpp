/*
 * Keeps the list of quit steps in the shared runtime state, guarded by quit_hooks_lock, and runs
 * them one after another.
 */
#include "commands/quit_hooks.hpp"

#include <exception>
#include <mutex>
#include <vector>

namespace vorn::commands {

void add_quit_hook(AppRuntime& runtime, std::function<core::Status()> hook) {
    std::lock_guard lock(runtime.shared->quit_hooks_lock);
    runtime.shared->quit_hooks.push_back(std::move(hook));
}

void run_quit_hooks(AppRuntime& runtime) {
    std::vector<std::function<core::Status()>> hooks;
    {
        std::lock_guard lock(runtime.shared->quit_hooks_lock);
        // Copied so that hooks run without the lock and may themselves add hooks, which this pass
        // no longer runs.
        hooks = runtime.shared->quit_hooks;
    }
    for (auto& hook : hooks) {
        try {
            (void)hook();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace vorn::commands
