#include "gateway/services/running_port.hpp"

#include <atomic>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "routing/settings/address.hpp"

namespace vorn::gateway {

namespace {

struct PortProbes {
    std::vector<char> answered;
    std::atomic<std::size_t> pending{0};
};

asio::awaitable<void> probe_one(HealthCheck check, std::shared_ptr<PortProbes> probes, std::size_t index,
                                std::string host, std::uint16_t port) {
    bool ok = false;
    try {
        ok = co_await check(host, port);
    } catch (...) {
    }
    probes->answered[index] = ok ? 1 : 0;
    probes->pending.fetch_sub(1, std::memory_order_release);
}

}  // namespace

asio::awaitable<std::optional<std::uint16_t>> find_running_port(core::Runtime& runtime,
                                                                std::shared_ptr<core::http::Client> client,
                                                                routing::AppConfig settings) {
    // The search's frame keeps the check, so the client stays alive through every probe.
    HealthCheck check = [client = std::move(client)](std::string host, std::uint16_t port) {
        return health_check(*client, std::move(host), port);
    };
    return find_running_port(runtime, std::move(check), std::move(settings));
}

asio::awaitable<std::optional<std::uint16_t>> find_running_port(core::Runtime& runtime, HealthCheck check,
                                                                routing::AppConfig settings) {
    std::string host = probe_host(settings);
    auto ports = routing::settings::candidate_ports(settings);
    if (ports.empty()) co_return std::nullopt;
    auto probes = std::make_shared<PortProbes>();
    probes->answered.assign(ports.size(), 0);
    probes->pending = ports.size();
    for (std::size_t i = 0; i < ports.size(); ++i) runtime.spawn(probe_one(check, probes, i, host, ports[i]));
    while (probes->pending.load(std::memory_order_acquire) != 0) co_await core::sleep_for(std::chrono::milliseconds(5));
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (probes->answered[i]) co_return ports[i];
    co_return std::nullopt;
}

}  // namespace vorn::gateway
