#include "commands/runtime.hpp"

#include "commands/runtime/gateway_steps.hpp"
#include "gateway/services/watchdog.hpp"

namespace vorn::commands {

namespace {

// The watchdog restarts the gateway through the life-cycle's own steps: this process's server,
// else the background gateway in its place.
class RuntimeWatchdogHost final : public gateway::WatchdogHost {
public:
    explicit RuntimeWatchdogHost(AppRuntime rt) : rt_(std::move(rt)) {}
    AppConfig settings() override { return rt_.config_copy(); }
    asio::awaitable<AppConfig> effective_settings() override { return effective_gateway_config(rt_); }
    asio::awaitable<core::Status> sync_port_change() override { return sync_takeover_port(rt_); }
    asio::awaitable<core::Result<std::string>> start_embedded_gateway(gateway::GatewayState) override {
        return commands::start_embedded_gateway(rt_);
    }
    asio::awaitable<core::Status> launch_background_gateway() override {
        return commands::hand_over_to_background_gateway(rt_);
    }
    bool quitting() override { return commands::quitting(rt_); }
    bool stopped_by_user() override { return rt_.shared->stopped_by_user.load(); }
    asio::awaitable<bool> answers(gateway::GatewayState, std::string host, std::uint16_t port) override {
        return gateway_health(rt_, std::move(host), port);
    }

private:
    AppRuntime rt_;
};

}  // namespace

std::shared_ptr<gateway::WatchdogHost> watchdog_host(AppRuntime runtime) {
    return std::make_shared<RuntimeWatchdogHost>(std::move(runtime));
}

}  // namespace vorn::commands
