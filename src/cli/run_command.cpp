#include <string>
#include <type_traits>
#include <variant>

#include "cli/commands.hpp"

namespace vorn::cli {

core::Error not_available(std::string_view what) {
    return core::Error(std::string(what) + " is not available yet");
}

core::Status run_command(const Cli& cli, const CommandContext& context) {
    return std::visit(
        [&](const auto& c) -> core::Status {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Init>) return run_init(c, context);
            else if constexpr (std::is_same_v<C, command::Status>) return run_status(context);
            else if constexpr (std::is_same_v<C, command::Serve>) return run_serve(c, context);
            else if constexpr (std::is_same_v<C, command::Test>) return run_test(context);
            else if constexpr (std::is_same_v<C, command::Webui>) return run_webui(c, context);
            else if constexpr (std::is_same_v<C, command::Me>) return run_me(c, context);
            else if constexpr (std::is_same_v<C, command::Env>) return run_env(c, context);
            else if constexpr (std::is_same_v<C, command::Skill>) return run_skill(c, context);
            else return run_team(c, context);
        },
        cli.subcommand);
}

}  // namespace vorn::cli
