#pragma once
// The desktop program's side of a command call, and the web-interface server's slot.
//
// AppHost is implemented by the desktop program (which may extend it for its own window
// commands) and passed with each call from its bridge; the web interface and `vorn-cli` pass
// none. A command that needs a window reaches it only through here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "routing/records/overlay.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

// A running web-interface server as the slot keeps it: where it listens, and its stop. The
// stop closes the listener before it returns (a new server may bind the same port at once)
// and runs once; later calls do nothing.
class WebUiHandle {
public:
    WebUiHandle() = default;
    WebUiHandle(std::string address, std::function<void()> stop)
        : address_(std::move(address)), stop_(std::move(stop)) {}

    [[nodiscard]] const std::string& address() const { return address_; }
    void stop() {
        auto once = std::move(stop_);
        stop_ = nullptr;
        if (once) once();
    }

private:
    std::string address_;
    std::function<void()> stop_;
};

class AppHost {
public:
    virtual ~AppHost() = default;

    // Sends an event to every window (each page's `listen` gets `payload`).
    virtual void emit(std::string_view event, const core::json::Value& payload) = 0;
    // Starts a web-interface server on `port` (bound by the runtime's current LAN setting).
    virtual asio::awaitable<core::Result<WebUiHandle>> start_web_ui(std::uint16_t port) = 0;
    // Applies the overlay settings to the overlay window; may correct them in place.
    virtual core::Status apply_overlay_window(routing::OverlayConfig& overlay) = 0;
    // Starts dragging the overlay window with the pointer.
    virtual core::Status start_overlay_drag() = 0;
};

}  // namespace vorn::commands
