#include "gateway/paths/openai_handler.hpp"
#include "gateway/server/state.hpp"

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "gateway/paths/chat_path.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/client_match.hpp"
#include "gateway/accounting/keepalive.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/paths/responses_path.hpp"
#include "gateway/paths/workspace_inject.hpp"

namespace vorn::gateway {

namespace {

std::string without_leading_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

}  // namespace

bool request_wants_stream(std::string_view body) {
    auto stream = core::json::top_level_member(body, "stream");
    return stream && stream->is_bool() && stream->as_bool();
}

bool is_responses_path(std::string_view path) {
    return path == "v1/responses" || path.starts_with("v1/responses/");
}

asio::awaitable<core::http::Response> handle_openai_compatible(GatewayState state, ProxyTiming timing,
                                                               core::http::Request& request) {
    // The router has decided access already (with the peer of the connection).
    std::string path = without_leading_slashes(request.path);
    auto client_keys = enabled_client_key_texts(client_keys_snapshot(state));
    auto identity = match_client_key(state, request.headers, client_keys, peer_info(request));
    const auto ua = request.headers.get_or("user-agent", "");
    const std::string client = client_label(visible_ascii(ua) ? ua : std::string_view());
    const std::string request_id = identity ? identity->request_id : std::string("-");
    core::log::info(log_target, "inbound openai-compatible request",
                    {{"request_id", request_id}, {"client", client}, {"path", path}});

    // The server has read the whole body (a body over its limit was answered with 413).
    SettingsPtr settings = co_await settings_snapshot(state);
    const bool responses = is_responses_path(path);
    AppliedRules applied =
        apply_workspace_rules(std::move(request.body), *settings,
                              responses ? RequestShape::OpenAiResponses : RequestShape::OpenAiChat, request.headers);

    ProxyRequest r;
    r.state = state;
    r.settings = settings;
    r.request_id = request_id;
    r.identity = std::move(identity);
    r.method = request.method;
    r.path = path;
    r.query = request.target.find('?') != std::string::npos ? "?" + request.query : std::string();
    r.headers = request.headers;
    r.body = std::move(applied.body);
    r.rules_applied = applied.rules_applied;
    r.requested_model = requested_model(r.body);
    r.stream = request_wants_stream(r.body);
    r.timing = std::move(timing);

    const AnswerKind kind = r.stream ? AnswerKind::Events : AnswerKind::Json;
    KeepaliveOptions options;
    options.interval = r.timing.keepalive_interval;
    options.request_id = request_id;
    // The entry runs once: it hands its copy of the request on instead of copying it again.
    EntryOperation entry;
    if (responses)
        entry = [r = std::move(r)]() mutable { return handle_codex_responses(std::move(r)); };
    else if (r.stream)
        entry = [r = std::move(r)]() mutable { return handle_chat_completions_stream(std::move(r)); };
    else
        entry = [r = std::move(r)]() mutable { return handle_chat_completions_json(std::move(r)); };
    co_return keepalive_response(state, kind, std::move(entry), std::move(options));
}

void register_openai_routes(ProxyRoutes& routes, GatewayState state) {
    ProxyTiming timing = state->proxy.timing;
    routes.openai = [state = std::move(state), timing = std::move(timing)](
                        core::http::Request& request) -> asio::awaitable<core::http::Response> {
        return handle_openai_compatible(state, timing, request);
    };
}

}  // namespace vorn::gateway
