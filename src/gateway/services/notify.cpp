#include "gateway/services/notify.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/settings.hpp"

#include "core/text/text.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/client_match.hpp"
#include "gateway/server/server.hpp"
#include "gateway/services/notify_webhook.hpp"

namespace vorn::gateway {

namespace http = core::http;

asio::awaitable<http::Response> notify_route(GatewayState state, const http::Request& request) {
    auto notice = read_notice(request.body);
    if (!notice) co_return gateway_error_response(400, "请求体不是合法的 JSON：" + notice.error());

    SettingsPtr settings = co_await settings_snapshot(state);
    const auto keys_in_force = enabled_client_keys(state);
    const auto& keys = *keys_in_force;
    PeerInfo peer = peer_info(request);
    auto locals = settings->allow_lan_access ? local_interface_addresses() : std::vector<std::string>{};
    if (decide_access(request.headers, peer, *settings, keys, locals) != AccessVerdict::Allow)
        co_return notify_error(401, "invalid gateway api key");
    (void)match_client_key(state, request.headers, keys, peer);

    const auto& rules = settings->workspace_rules;
    if (!rules.notify_enabled) co_return notify_error(503, "webhook notify is disabled");
    std::string url(core::text::trim(rules.notify_webhook));
    if (url.empty()) co_return notify_error(503, "webhook is empty");

    co_return co_await post_notice(*upstream_client(state), std::move(url), std::move(*notice));
}

http::Handler notify_handler(GatewayState state) {
    return [state](http::Request& request) { return notify_route(state, request); };
}

}  // namespace vorn::gateway
