#pragma once
// What an inbound handler (OpenAI-compatible or messages) hands to its proxy path: the accepted
// request, read and prepared, with the request's own context.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/paths/attempt/request_body.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::routing {
struct ProviderConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

struct CandidateList;
struct UsageAccount;
using UsageAccountPtr = std::shared_ptr<UsageAccount>;

struct ProxyRequest {
    GatewayState state;
    // The settings snapshot the handler took after the body was read (paths that take their
    // own leave it unused; the messages handler takes none).
    SettingsPtr settings;
    std::string request_id = "-";
    // The client key that asked, shared with the answers' usage accounts (which outlive the
    // request when the answer is relayed).
    std::shared_ptr<const ClientIdentity> identity;
    std::string method = "POST";
    std::string path;   // without leading "/", e.g. "v1/chat/completions"
    std::string query;  // "" or "?" and the URI's query (also when that is empty)
    core::http::Headers headers;
    std::string body;  // after the workspace rules where the handler applied them
    bool rules_applied = false;
    std::string requested_model;  // the body's model, else "orvel"; named in notices
    bool stream = false;          // the body's `stream` is the boolean true
    bool unreadable_json = false;  // the body opens as JSON but does not read (ModelAndStream)
    // Read with the model and stream where the handler read the body for the chat path
    // (read_chat_body): whether it offers tools, and its copy opened for the candidates' edits.
    std::optional<bool> has_tools;
    std::optional<core::json::OpenSortedCopy> chat_edit;
    std::string client;           // the client name made from `user-agent`
    core::time::Instant started{};  // when the handler took the request
    ProxyTiming timing;
};

// The usage account of an answer from `candidate` for this request.
UsageAccountPtr answer_account(const ProxyRequest& request, const routing::ProviderConfig& candidate,
                               const CandidateList& list);

}  // namespace vorn::gateway
