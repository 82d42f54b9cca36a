#include "gateway/paths/messages/messages_handler.hpp"

#include "core/http/server.hpp"
#include "gateway/accounting/keepalive.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/messages/count_tokens_handler.hpp"
#include "gateway/paths/attempt/path_entries.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/client_match.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::gateway {

namespace http = core::http;

namespace {

// The client key a messages request presents, its client label and request id, and the INFO
// event that opens its log.
struct Inbound {
    std::optional<ClientIdentity> identity;
    std::string client;
    std::string request_id;
};

Inbound open_inbound(const GatewayState& state, const http::Request& request) {
    Inbound in;
    const auto keys_in_force = enabled_client_keys(state);
    const auto& client_keys = *keys_in_force;
    in.identity = match_client_key(state, request.headers, client_keys, peer_info(request));
    const std::string ua(request.headers.get_or("user-agent", ""));
    in.client = client_label(visible_ascii(ua) ? ua : std::string{});
    in.request_id = in.identity ? in.identity->request_id : std::string("-");
    core::log::info(log_target, "inbound anthropic messages request",
                    {{"request_id", in.request_id}, {"client", in.client}, {"path", messages_path_text}});
    return in;
}

}  // namespace

http::Response messages_body_failure(const GatewayState& state, const http::Request& head, std::string_view error) {
    const Inbound in = open_inbound(state, head);
    core::log::error(log_target, "读取 Anthropic 请求体失败",
                     {{"request_id", in.request_id}, {"client", in.client}, {"error", error}});
    return anthropic_error_response(400, messages_body_unreadable);
}

// Nothing here waits: the answer goes out at once and the path runs in its body.
asio::awaitable<http::Response> handle_messages(GatewayState state, http::Request& request, ProxyTiming timing) {
    Inbound in = open_inbound(state, request);
    auto& identity = in.identity;
    const std::string& client = in.client;
    const std::string& request_id = in.request_id;

    ProxyRequest handed;
    handed.state = state;
    handed.request_id = request_id;
    if (identity) handed.identity = std::make_shared<const ClientIdentity>(std::move(*identity));
    handed.headers = request.headers;
    handed.body = std::move(request.body);
    ModelAndStream asked = requested_model_and_stream(handed.body);
    handed.stream = asked.stream;
    handed.requested_model = std::move(asked.model);
    handed.client = client;
    handed.path = std::string(messages_path_text);
    handed.started = timing.steady_now();
    handed.timing = timing;
    const AnswerKind kind = handed.stream ? AnswerKind::Events : AnswerKind::Json;

    KeepaliveOptions options;
    options.request_id = request_id;
    options.interval = timing.keepalive_interval;
    const PathEntry which = handed.stream ? PathEntry::MessagesStream : PathEntry::MessagesJson;
    EntryOperation entry = path_entry_operation(std::move(handed), which);
    return http::ready_response(keepalive_response(state, kind, std::move(entry), std::move(options)));
}

void register_messages_routes(ProxyRoutes& routes, GatewayState state) {
    ProxyTiming timing = proxy_path_options(state).timing;
    routes.messages = [state, timing](http::Request& request) { return handle_messages(state, request, timing); };
    routes.count_tokens = [state](http::Request& request) { return handle_count_tokens(state, request); };
    routes.messages_body_failure = [state](const http::Request& head, http::BodyFailure, std::string_view error) {
        return messages_body_failure(state, head, error);
    };
}

}  // namespace vorn::gateway
