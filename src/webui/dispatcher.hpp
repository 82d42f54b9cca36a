#pragma once
// The web interface's command table: the commands a signed-in browser may run, each with its
// arguments read by the web's rules, forwarded to the command registry under the registry's
// keys. The registry's command of the same name does the work (one implementation per
// command); only a few rows (the store's repository list and catalog filter, the outcome form
// of the blocking store jobs, the refusals for other machines) are the web's own.
//
// Argument forms of a row, read in the row's order (the first failure ends the command before
// it runs):
//   K  keyed:    the first present alias is taken whatever its value; none present:
//                "缺少参数: <aliases joined by />"; a value of the wrong type (null included):
//                "参数格式错误: <the reader's message>"
//   O  optional: as K, but no alias present, or the first present one null, is none
//   W  whole:    the member `arg`, else `value`, else an object's only member, else the
//                arguments themselves (null is none for an optional text)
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
#include "webui/server.hpp"

namespace vorn::webui {

// Runs one web command for the connection's peer, by the program's command registry.
asio::awaitable<CommandResult> dispatch_web_command(const commands::CommandRegistry& registry,
                                                    commands::AppRuntime runtime, std::string name,
                                                    core::json::Value args, core::http::Peer peer);

// The web command table over `registry` (null: every command is unknown).
WebDispatcher web_command_table(const commands::CommandRegistry* registry);

// The names the web offers, in table order.
std::vector<std::string_view> web_command_names();

// The commands refused from other machines.
bool local_only_command(std::string_view name);

}  // namespace vorn::webui
