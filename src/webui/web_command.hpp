#pragma once
// One command a signed-in browser runs: its outcome, and the function that runs it for the
// connection's peer. The server calls it; the web command table (dispatcher.hpp) is the
// program's, a test may stand in its own.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "commands/runtime.hpp"
#include "core/http/server.hpp"
#include "core/json/value.hpp"

namespace vorn::webui {

namespace asio = boost::asio;

// A command's outcome: its JSON value (null for a command that answers nothing) or its error.
using CommandResult = std::expected<core::json::Value, std::string>;

// Runs one command for a signed-in browser: the command's name, its arguments (null when the
// body gave none) and the connection's peer. Each call runs as its own task: a browser that
// leaves does not cancel it.
using WebDispatcher = std::function<asio::awaitable<CommandResult>(commands::AppRuntime runtime, std::string name,
                                                                   core::json::Value args, core::http::Peer peer)>;

}  // namespace vorn::webui
