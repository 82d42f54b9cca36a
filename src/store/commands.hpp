#pragma once
// The skills store's commands of the pages: repositories, the catalogue, installing and
// mounting, settings, the plug-in panel, the local library and the agent details.
//
// Git work runs on a pool of two threads owned by the store, so minutes of git never take the
// runtime's blocking pool; every other command does its file work on the blocking pool.

#include <string>

#include "core/record/record.hpp"

namespace vorn::commands {
class CommandRegistry;
}

namespace vorn::store {

// The folders `store_get_client_paths` answers ("" for one that cannot be resolved).
struct ClientPaths {
    std::string staging_dir;
    std::string claude_skills;
    std::string codex_skills;
    std::string claude_plugins;
    bool operator==(const ClientPaths&) const = default;
};

void register_store_commands(commands::CommandRegistry& registry);

}  // namespace vorn::store

namespace vorn::core::record {

template <>
struct Schema<store::ClientPaths> {
    using T = store::ClientPaths;
    static constexpr std::string_view name = "ClientPaths";
    static constexpr auto fields =
        std::tuple{field("staging_dir", &T::staging_dir), field("claude_skills", &T::claude_skills),
                   field("codex_skills", &T::codex_skills), field("claude_plugins", &T::claude_plugins)};
};

}  // namespace vorn::core::record
