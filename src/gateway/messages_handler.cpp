/*
 * Answers a messages request with a streaming 200 response first and runs the request's path only
 * when the response body is produced. The handler matches the client key, gathers what the path
 * needs into one `MessagesRequest` and hands it, with an in-progress guard, to a body function
 * that relays the path's answer. Token counting stands apart: it checks the JSON and returns an
 * estimate without using the gateway state. Registration binds both handlers to the routes.
 */
#include "gateway/messages_handler.hpp"

#include "adapters/common/token_estimate.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "gateway/client_label.hpp"
#include "gateway/inbound.hpp"
#include "gateway/messages_path.hpp"
#include "gateway/notices.hpp"
#include "gateway/pipeline_log.hpp"
#include "gateway/request_decision.hpp"

namespace vorn::gateway {

namespace http = core::http;

namespace {

// The request estimate of a messages body.
std::uint64_t count_request_tokens(std::string_view body) { return adapters::common::estimate_text_tokens(body); }

// Keeps the in-progress count right: one less when the answer's body ended or was dropped.
class ActiveRequest {
public:
    explicit ActiveRequest(GatewayState state) : state_(std::move(state)) { state_->active_requests.fetch_add(1); }
    // A copy would subtract on destruction without having added, so holders share one guard
    // through a `shared_ptr`.
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;
    ~ActiveRequest() { state_->active_requests.fetch_sub(1); }

private:
    GatewayState state_;
};

// Runs the path's entry and forwards only the body of its answer (status and headers were
// already sent).
asio::awaitable<void> forward_entry(MessagesRequest request, std::shared_ptr<ActiveRequest> active,
                                    http::BodyWriter& writer) {
    (void)active;
    const bool stream = request.stream;
    http::Response answer;
    if (stream)
        answer = co_await handle_messages_stream(std::move(request));
    else
        answer = co_await handle_messages_json(std::move(request));
    // An entry answers with either a body function or a finished string; the first writes to the
    // client itself, the second goes out in the single write below.
    if (answer.stream) {
        co_await answer.stream(writer);
        co_return;
    }
    (void)co_await writer.write(answer.body);
}

}  // namespace

asio::awaitable<http::Response> handle_messages(GatewayState state, http::Request& request) {
    SettingsPtr settings = co_await settings_snapshot(state);
    (void)settings;
    const auto client_keys = enabled_client_key_texts(client_keys_snapshot(state));
    auto identity = match_client_key(state, request.headers, client_keys, peer_info(request));
    const std::string ua(request.headers.get_or("user-agent", ""));
    const std::string client = client_label(visible_ascii(ua) ? ua : std::string{});
    const std::string request_id = identity ? identity->request_id : std::string("-");
    core::log::info(log_target, "inbound anthropic messages request",
                    {{"request_id", request_id}, {"client", client}, {"path", messages_path_text}});
    // Counting starts before the body does. If the response is dropped unsent, destroying the body
    // function releases the guard and the count falls again.
    auto active = std::make_shared<ActiveRequest>(state);

    MessagesRequest handed;
    handed.state = state;
    handed.request_id = request_id;
    handed.identity = std::move(identity);
    handed.headers = request.headers;
    handed.body = std::move(request.body);
    // Read from `handed.body`, because `request.body` was moved from just above.
    handed.stream = request_wants_stream(handed.body);
    handed.requested_model = requested_model(handed.body);
    handed.client = client;
    handed.started = core::time::steady_now();
    const bool stream = handed.stream;

    http::Headers headers;
    // The type has to follow the request's stream flag, as the head goes out before the entry has
    // an answer.
    headers.add("content-type", std::string(stream ? event_stream_content_type : json_content_type));
    headers.add("cache-control", "no-cache");
    co_return http::Response::streaming(
        200, std::move(headers),
        [handed = std::move(handed), active = std::move(active)](http::BodyWriter& writer) -> asio::awaitable<void> {
            // Both arguments are copied into the coroutine's own frame, so they last until the
            // entry has finished.
            return forward_entry(handed, active, writer);
        });
}

asio::awaitable<http::Response> handle_count_tokens(GatewayState state, http::Request& request) {
    (void)state;
    auto parsed = core::json::parse(request.body);
    // Valid JSON that is not an object, such as `[]`, gets the same 400 as a body that does not
    // parse.
    if (!parsed || !parsed->is_object()) co_return anthropic_error_response(400, count_tokens_bad_body);
    core::json::Value out = core::json::Value::object();
    out.set("input_tokens", count_request_tokens(request.body));
    co_return http::Response::json(200, core::json::write_sorted(out));
}

void register_messages_routes(ProxyRoutes& routes, GatewayState state) {
    routes.messages = [state](http::Request& request) { return handle_messages(state, request); };
    routes.count_tokens = [state](http::Request& request) { return handle_count_tokens(state, request); };
}

}  // namespace vorn::gateway
