#pragma once
// What the features read of the running gateway, through the runtime: the traffic figures and
// the stored pool and client keys. A feature includes this, never the gateway's state headers.

#include <string>
#include <vector>

#include "commands/runtime.hpp"
#include "gateway/server/traffic_stats.hpp"

namespace vorn::commands {

// The traffic figures of this process's gateway.
gateway::TrafficView gateway_traffic(const AppRuntime& runtime);

// Every key text stored in the key pools, in pool and key order (blank keys left out).
std::vector<std::string> pool_key_texts(const AppRuntime& runtime);

// Every client key text, in list order (blank keys left out).
std::vector<std::string> client_key_texts(const AppRuntime& runtime);

}  // namespace vorn::commands
