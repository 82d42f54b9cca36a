#pragma once
// One action of the user in the agent chat — a new message, a go-ahead for the held command, or
// a refusal — carried through: recorded in the chat of the current place (under the agent
// lock), then, when the model is needed, the gateway connected, the context gathered and one
// turn run (without the lock), then the answer merged into the chat as it is stored by then.
//
// One run at a time per configuration folder: a send or go-ahead holds "me-run.lock" from
// before its record phase to the end of its commit; a second one fails with "会话忙" and stores
// nothing. Dismissing, the place and chat commands and the stop keep working meanwhile.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/run/agent_instance.hpp"
#include "agent/state/records.hpp"
#include "agent/run/screen.hpp"
#include "agent/model/step_sink.hpp"
#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::agent {

namespace asio = boost::asio;

struct SendInput {
    std::string message;
    std::optional<std::vector<MeImage>> images;
    AuthMode auth_mode = AuthMode::Ask;
};
struct ConfirmInput {
    AuthMode auth_mode = AuthMode::Ask;
};
struct DismissInput {};
using AgentInput = std::variant<SendInput, ConfirmInput, DismissInput>;

// The auth mode of the commands' arguments: `authMode` by name when given, else "auto" when
// `autoWrite` is true, else "ask".
AuthMode auth_mode_from(const std::optional<std::string>& auth_mode, std::optional<bool> auto_write);

// The action is one of `agent`'s runs: under its lock, watching its stop flag (cleared when the
// run starts). `sink` gets the run's step events. `console` writes one line feed to standard
// error after the turn (closing a streamed line) as the windowless form does.
asio::awaitable<core::Result<MeStatus>> handle_agent_input(std::string lang, AgentInput input,
                                                           commands::AppRuntime runtime, AgentInstance& agent,
                                                           StepSink& sink, bool console = false);

}  // namespace vorn::agent
