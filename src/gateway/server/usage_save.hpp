#pragma once
// Writing the usage that requests record in the state's stores (the key pools, the client
// keys): by the usage loop, when the server stops and when the program quits.

#include <boost/asio/awaitable.hpp>

#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

// Under the save lock: for each store whose dirty flag was set (the flag is cleared), copies
// it and writes the copy. A failed write logs its warning and sets the flag again, so the next
// cycle (or flush) tries again. Blocking: run it on the blocking pool. Nothing is written
// without a configuration folder.
void save_dirty_usage(const GatewayState& state);

// save_dirty_usage on the blocking pool.
asio::awaitable<void> flush_usage(GatewayState state);

}  // namespace vorn::gateway
