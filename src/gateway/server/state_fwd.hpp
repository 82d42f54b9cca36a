#pragma once
// The gateway state's handle, for headers that only name it (in declarations, by reference or
// as a member). Code that reaches into the state includes "gateway/server/state.hpp".

#include <memory>

namespace vorn::core {
class Runtime;
}  // namespace vorn::core
namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace boost::asio {}

namespace vorn::gateway {

namespace asio = boost::asio;
using routing::AppConfig;
using SettingsPtr = std::shared_ptr<const AppConfig>;

struct GatewayOptions;
struct GatewayShared;

// A shared handle on one gateway instance's state; copies share it.
class GatewayState {
public:
    // Builds the state: stores loaded from the folder (request rules default to the built-in
    // ones), the upstream HTTP client. The runtime must outlive every copy.
    static GatewayState create(core::Runtime& runtime, GatewayOptions options);

    [[nodiscard]] bool valid() const { return shared_ != nullptr; }
    GatewayShared* operator->() const { return shared_.get(); }
    GatewayShared& operator*() const { return *shared_; }

private:
    std::shared_ptr<GatewayShared> shared_;
};

}  // namespace vorn::gateway
