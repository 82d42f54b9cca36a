// The command table's header stays light: it names the gateway's state only through its handle
// (gateway/server/state_fwd.hpp), so a file that includes it alone does not compile the whole
// gateway state. This file includes nothing else; it fails to build once that changes.
#include "commands/registry.hpp"

#include <type_traits>

namespace {

template <typename T, typename = void>
struct is_complete : std::false_type {};
template <typename T>
struct is_complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

static_assert(!is_complete<vorn::gateway::GatewayShared>::value,
              "commands/registry.hpp pulls in gateway/server/state.hpp: name the gateway through "
              "gateway/server/state_fwd.hpp and include state.hpp in the .cpp that needs it");

}  // namespace
