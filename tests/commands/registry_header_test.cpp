// The command table's header stays light: it names the gateway only by declaration, so a file
// that includes it alone compiles no gateway header at all. This file includes nothing else;
// it fails to build once one of the gateway's types the runtime names becomes complete here,
// and the `registry-header` check (its preprocessed includes) fails once any gateway header is
// read.
#include "commands/registry.hpp"

#include <type_traits>

namespace {

template <typename T, typename = void>
struct is_complete : std::false_type {};
template <typename T>
struct is_complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

static_assert(!is_complete<vorn::gateway::GatewayShared>::value,
              "commands/registry.hpp pulls in gateway/server/state.hpp: include it in the .cpp that needs it");
static_assert(!is_complete<vorn::gateway::GatewayState>::value,
              "commands/registry.hpp pulls in the gateway state's handle: the runtime holds it through "
              "commands::GatewayHandle");
static_assert(!is_complete<vorn::gateway::GatewayOptions>::value,
              "commands/registry.hpp pulls in gateway/server/state_options.hpp");
static_assert(!is_complete<vorn::gateway::WatchdogOptions>::value &&
                  !is_complete<vorn::gateway::WatchdogHost>::value,
              "commands/registry.hpp pulls in gateway/services/watchdog.hpp");
static_assert(!is_complete<vorn::gateway::ServiceLoop>::value,
              "commands/registry.hpp pulls in gateway/services/service_loop.hpp");

}  // namespace
