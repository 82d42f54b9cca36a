#pragma once
// The web interface's command table, derived from the command registry: the commands whose
// entry carries a web form, each with its arguments read by that form (commands/web_form.hpp)
// and forwarded to the registry under the registry's keys. The registry's command of the same
// name does the work (one implementation per command); an entry's web rule adds the catalog
// filter or the outcome form of the blocking store jobs, and an entry may carry the web's own
// body (the store's repository list).
//
// Any other name: "WebUI 不支持命令: <name as received>". From a non-loopback peer the
// commands that write this machine's environment, client files or skill folders are refused,
// before their arguments are read, with "此命令仅允许在本机使用: <name>".

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "commands/runtime.hpp"
#include "core/http/server.hpp"
#include "core/json/value.hpp"
#include "webui/web_command.hpp"

namespace vorn::webui {

// Runs one web command for the connection's peer, by the program's command registry.
asio::awaitable<CommandResult> dispatch_web_command(const commands::CommandRegistry& registry,
                                                    commands::AppRuntime runtime, std::string name,
                                                    core::json::Value args, core::http::Peer peer);

// The web command table over `registry` (null: every command is unknown).
WebDispatcher web_command_table(const commands::CommandRegistry* registry);

// The names the web offers, in the order registered.
std::vector<std::string_view> web_command_names(const commands::CommandRegistry& registry);

// The commands refused from other machines.
bool local_only_command(const commands::CommandRegistry& registry, std::string_view name);

}  // namespace vorn::webui
