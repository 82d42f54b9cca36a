#include "gateway/paths/chat/openai_handler.hpp"

#include "core/http/server.hpp"
#include "gateway/accounting/keepalive.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/attempt/path_entries.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/paths/attempt/workspace_inject.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/client_match.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::gateway {

namespace {

std::string without_leading_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

}  // namespace

bool is_responses_path(std::string_view path) {
    return path == "v1/responses" || path.starts_with("v1/responses/");
}

namespace {

// Who is asking: the client key's identity, the client label and the request id, with the INFO
// line that opens the request's log.
struct Inbound {
    std::string path;
    std::optional<ClientIdentity> identity;
    std::string client;
    std::string request_id;
};

Inbound open_inbound(const GatewayState& state, const core::http::Request& request) {
    // The router has decided access already (with the peer of the connection).
    Inbound in;
    in.path = without_leading_slashes(request.path);
    const auto keys_in_force = enabled_client_keys(state);
    const auto& client_keys = *keys_in_force;
    in.identity = match_client_key(state, request.headers, client_keys, peer_info(request));
    const auto ua = request.headers.get_or("user-agent", "");
    in.client = client_label(visible_ascii(ua) ? ua : std::string_view());
    in.request_id = in.identity ? in.identity->request_id : std::string("-");
    core::log::info(log_target, "inbound openai-compatible request",
                    {{"request_id", in.request_id}, {"client", in.client}, {"path", in.path}});
    return in;
}

// The answer once the settings are known: the workspace rules applied, the request handed to
// the Responses or the chat-completions path.
core::http::Response hand_to_path(const GatewayState& state, const ProxyTiming& timing, core::http::Request& request,
                                  Inbound in, SettingsPtr settings) {
    const bool responses = is_responses_path(in.path);
    AppliedRules applied =
        apply_workspace_rules(std::move(request.body), settings,
                              responses ? RequestShape::OpenAiResponses : RequestShape::OpenAiChat, request.headers);

    ProxyRequest r;
    r.state = state;
    r.settings = std::move(settings);
    r.request_id = in.request_id;
    if (in.identity) r.identity = std::make_shared<const ClientIdentity>(std::move(*in.identity));
    r.method = request.method;
    r.path = std::move(in.path);
    r.query = request.target.find('?') != std::string::npos ? "?" + request.query : std::string();
    // The server reads no header of the request once the handler has it.
    r.headers = std::move(request.headers);
    r.body = std::move(applied.body);
    r.rules_applied = applied.rules_applied;
    // The chat path's body is read once here: its model, stream and tools, and the copy its
    // candidates' bodies are made from.
    ChatBodyRead read;
    if (responses) read.asked = requested_model_and_stream(r.body);
    else read = read_chat_body(r.body);
    r.requested_model = std::move(read.asked.model);
    r.stream = read.asked.stream;
    r.unreadable_json = read.asked.unreadable_json;
    if (!responses) {
        r.has_tools = read.has_tools;
        r.chat_edit = std::move(read.edit);
    }
    r.timing = timing;

    const AnswerKind kind = r.stream ? AnswerKind::Events : AnswerKind::Json;
    KeepaliveOptions options;
    options.interval = r.timing.keepalive_interval;
    options.request_id = std::move(in.request_id);
    const PathEntry which = responses  ? PathEntry::CodexResponses
                            : r.stream ? PathEntry::ChatCompletionsStream
                                       : PathEntry::ChatCompletionsJson;
    return keepalive_response(state, kind, path_entry_operation(std::move(r), which), std::move(options));
}

}  // namespace

asio::awaitable<core::http::Response> handle_openai_compatible(const GatewayState& state, const ProxyTiming& timing,
                                                               core::http::Request& request) {
    Inbound in = open_inbound(state, request);
    // The server has read the whole body (a body over its limit was answered with 413).
    SettingsPtr settings = co_await settings_snapshot(state);
    co_return hand_to_path(state, timing, request, std::move(in), std::move(settings));
}

void register_openai_routes(ProxyRoutes& routes, GatewayState state) {
    ProxyTiming timing = proxy_path_options(state).timing;
    routes.openai = [state = std::move(state), timing = std::move(timing)](
                        core::http::Request& request) -> asio::awaitable<core::http::Response> {
        return handle_openai_compatible(state, timing, request);
    };
}

}  // namespace vorn::gateway
