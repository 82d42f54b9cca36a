#pragma once
// A command's application runtime of the configuration folder, made for one piece of work and
// shut down after it.

#include <utility>

#include "cli/commands.hpp"
#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::cli {

// Runs `body` with an application runtime of the folder; the runtime is shut down once it
// returned. A runtime that cannot be made is the error.
template <class F>
auto with_app_runtime(const CommandContext& context, F body) -> decltype(body(std::declval<commands::AppRuntime&>())) {
    auto made = commands::init_app_runtime_at(context.runtime, context.paths);
    if (!made) return core::fail(std::move(made.error()));
    commands::AppRuntime app = std::move(*made);
    auto result = body(app);
    commands::shutdown_app_runtime(app);
    return result;
}

}  // namespace vorn::cli
