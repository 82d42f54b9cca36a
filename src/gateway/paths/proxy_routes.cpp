// The proxy paths of one gateway instance, handed to the router of each server it starts.

#include "gateway/paths/messages/messages_handler.hpp"
#include "gateway/services/notify.hpp"
#include "gateway/paths/chat/openai_handler.hpp"
#include "gateway/server/server.hpp"

namespace vorn::gateway {

ProxyRoutes proxy_routes(const GatewayState& state) {
    ProxyRoutes routes;
    register_openai_routes(routes, state);
    register_messages_routes(routes, state);
    routes.notify = notify_handler(state);
    return routes;
}

}  // namespace vorn::gateway
