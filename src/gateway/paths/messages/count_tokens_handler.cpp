#include "gateway/paths/messages/count_tokens_handler.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "gateway/server/server.hpp"
#include "gateway/accounting/usage.hpp"

namespace vorn::gateway {

namespace http = core::http;

asio::awaitable<http::Response> handle_count_tokens(GatewayState state, http::Request& request) {
    (void)state;
    auto parsed = core::json::parse(request.body);
    if (!parsed || !parsed->is_object()) co_return anthropic_error_response(400, count_tokens_bad_body);
    core::json::Value out = core::json::Value::object();
    out.set("input_tokens", estimate_request_tokens(request.body));
    co_return http::Response::json(200, core::json::write_sorted(out));
}

}  // namespace vorn::gateway
