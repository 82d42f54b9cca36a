#include "commands/gateway_reads.hpp"

#include "core/text/text.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/key_pool.hpp"

namespace vorn::commands {

gateway::TrafficView gateway_traffic(const AppRuntime& runtime) { return gateway::traffic_view(runtime.gateway); }

std::vector<std::string> pool_key_texts(const AppRuntime& runtime) {
    std::vector<std::string> out;
    for (const auto& pool : gateway::key_pools_snapshot(runtime.gateway).pools)
        for (const auto& k : pool.keys)
            if (!core::text::trim(k.key).empty()) out.push_back(k.key);
    return out;
}

std::vector<std::string> client_key_texts(const AppRuntime& runtime) {
    std::vector<std::string> out;
    for (const auto& k : gateway::client_keys_snapshot(runtime.gateway).keys)
        if (!core::text::trim(k.key).empty()) out.push_back(k.key);
    return out;
}

}  // namespace vorn::commands
