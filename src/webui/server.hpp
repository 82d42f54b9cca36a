#pragma once
// The web interface server: its own port on 127.0.0.1 (0.0.0.0 with LAN access on), the
// health route, the login that issues session tokens, the command route and the embedded front
// end, on the core HTTP server with its deadlines and caps.
//
//   GET  /api/health   {"ok":true,"service":"VORN WebUI"}
//   POST /api/login    LoginRequest  -> {"expires_in":43200,"token":…} | 401 {"error":"invalid key"}
//   POST /api/invoke   InvokeRequest with "authorization: Bearer <token>"
//                      -> 200 InvokeResponse | 401 {"error":"unauthorized","ok":false}
//   any other path     the front end (its files, else the start page)
//
// One server per process at most: the owner keeps the handle, and stops the old server before
// starting another.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/host.hpp"
#include "commands/runtime.hpp"
#include "core/http/server.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "webui/web_command.hpp"

namespace vorn::commands {
class CommandRegistry;
}  // namespace vorn::commands

namespace vorn::webui {

namespace asio = boost::asio;

inline constexpr std::string_view webui_log_target = "vorn_lib::webui";

struct FrontEndTree;

struct WebUiOptions {
    // The program's command registry the web command table runs (dispatch_web_command).
    const commands::CommandRegistry* commands = nullptr;
    // Default: the web command table over `commands` (without one every command is unknown).
    WebDispatcher dispatcher;
    // Default: the front end built into the program.
    const FrontEndTree* front_end = nullptr;
    // The clock tokens are issued and checked by. Default: the system clock.
    const core::time::Clock* clock = nullptr;
    // The core server's deadlines and caps; the body limit (2 MiB) and CORS (off) are set by
    // start_web_ui.
    core::http::ServerOptions server;
    // Test seam: the peer a request is judged by (default: the connection's).
    std::function<core::http::Peer(const core::http::Request&)> peer;
};

// The handle of a running server. Stopping it, or dropping it, closes the listener before
// returning (so a new server can bind the port at once); open requests get the core server's
// grace (5 s) and are then cut. A task keeps the server until its last connection has ended.
class WebUiServer {
public:
    WebUiServer(WebUiServer&&) noexcept;
    WebUiServer& operator=(WebUiServer&&) noexcept;
    WebUiServer(const WebUiServer&) = delete;
    WebUiServer& operator=(const WebUiServer&) = delete;
    ~WebUiServer();

    // The bound IPv4 address and port.
    [[nodiscard]] const std::string& address() const;
    [[nodiscard]] std::uint16_t port() const;
    // "127.0.0.1:8788"
    [[nodiscard]] std::string bound() const;

    // Sends the stop (once; later calls do nothing).
    void stop();
    // After a stop: waits until the last connection has ended, at most `timeout`; true when it
    // has. Not on an I/O thread of the runtime.
    bool wait_for(std::chrono::milliseconds timeout);

    struct Shared;

private:
    friend asio::awaitable<core::Result<WebUiServer>> start_web_ui(commands::AppRuntime, std::uint16_t, WebUiOptions);
    explicit WebUiServer(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// Starts the server on `port`. Errors (nothing is bound, nothing logged):
//   port 0            "WebUI 端口不能为 0"
//   a failed bind     "WebUI 端口 <port> 绑定失败：<system text>（可用 --webui-port 更换）"
//   the token secret  the file's error
// Logs "VORN WebUI started" with `bound` once it listens.
asio::awaitable<core::Result<WebUiServer>> start_web_ui(commands::AppRuntime runtime, std::uint16_t port,
                                                        WebUiOptions options = {});

// The same start, the server kept behind the handle the runtime's web-interface slot holds
// (the handle's stop stops it). The address is `bound`.
asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui_handle(commands::AppRuntime runtime,
                                                                         std::uint16_t port,
                                                                         const commands::CommandRegistry& commands);

}  // namespace vorn::webui
