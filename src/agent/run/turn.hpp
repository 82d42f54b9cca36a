#pragma once
// One turn of the agent: ask the model, run the one command it proposes (when the approval
// screen lets it run), feed the output back, and ask again, until the model answers, a command
// waits for the user's go-ahead, the step budget is spent, the user stops, the model keeps
// answering in a form that cannot be used, or the model cannot be reached.
//
// Nothing the model proposes runs before the screen has judged it: a held command ends the
// turn as pending without a "running" event. A command the user approved (the pending one of
// the input) runs first, exactly as it was stored, unconfined; every other command runs in the
// sandbox (read-only, or with the working folder writable for an "auto" write), except in the
// "trusted" mode. Every step's output has the given secrets
// masked before it is sent to the sink, stored or given to the model.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/model_request.hpp"
#include "agent/state/records.hpp"
#include "agent/run/screen.hpp"
#include "agent/model/step_sink.hpp"
#include "agent/run/write_check.hpp"
#include "core/result.hpp"

namespace vorn::core {
class Runtime;
}
namespace vorn::core::http {
class Client;
}

namespace vorn::agent {

inline constexpr std::size_t nudge_limit = 2;

struct TurnInputs {
    core::Runtime* runtime = nullptr;       // its blocking pool runs the commands
    core::http::Client* client = nullptr;   // the model requests
    ModelConnection connection;
    StepSink* sink = nullptr;
    std::filesystem::path work_dir;
    std::filesystem::path config_dir;  // its secret files need a go-ahead to be read
    std::vector<MeMessage> history;  // the user's new message last
    std::string system_prompt;
    std::optional<MePending> pending;  // approved by the user: runs first, as stored
    RunLimits limits;
    const std::atomic<bool>* stop = nullptr;
    bool chinese = true;
    AuthMode auth_mode = AuthMode::Ask;
    std::vector<std::string> secrets;  // every configured key, masked in every output
    // Why no sandbox can be made (sandbox_unavailable): every command then waits for the
    // go-ahead, in every mode but "trusted".
    std::optional<std::string> sandbox_missing;
};

// The turn's outcome, or the model request's error text (its steps are then dropped).
asio::awaitable<core::Result<TurnOutcome>> run_agent_turn(TurnInputs in);

}  // namespace vorn::agent
