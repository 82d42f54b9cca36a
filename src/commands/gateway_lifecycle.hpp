#pragma once
// The gateway's life-cycle, owned in one place: starting it, making sure one answers, following
// its port, the background gateway, and stopping it. Each front end asks through its
// `LifecyclePolicy`, which names once how that front end differs from the others:
//
// - the page and the desktop window (also the agent and the start-up's steps that need a
//   gateway): this folder's gateway is joined where its lock records it, once it proved itself
//   (a program that merely answers on the port is not; the start then takes a fallback port); else the server of this process starts, is waited
//   for, the clients follow its port, and the background gateway serves when it does not
//   answer; stopping ends every form of it, the folder's other gateway processes included; a
//   change of the bind settings restarts the server of this process while it runs;
// - the tray: the server of this process only, no wait and no fallback; stopping ends that
//   server only; failures are the tray's to log and show;
// - `vorn-cli serve`: the folder's gateway lock first, then the server of this process with the
//   command's settings, in the foreground; stopping ends that server only;
// - `vorn-cli me`: starts as the page does; the run's end stops only the server of the process;
// - `vorn-cli env` (install, repair, apply): this folder's gateway where its lock records it,
//   else, when asked, only the background gateway, checked a fixed number of times; it never
//   stops one.
//
// A stop by the user (tray, window, page) holds: the watchdog leaves the gateway stopped until a
// start.
//
// No lock is held across a probe, a start, a wait or blocking work: the configuration is
// copied under its lock first.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

inline constexpr std::string_view gateway_not_running_text =
    "gateway_not_running:本地网关未运行，请先启动网关或使用「启动网关并接管」";
inline constexpr std::string_view health_check_failed_text = "启动网关失败：健康检查未通过，请查看日志或更换监听端口";
inline constexpr std::string_view env_gateway_not_running_text =
    "本地网关未运行：请先执行 vorn-cli serve，或加上 --start-gateway 自动启动";
inline constexpr std::string_view env_gateway_still_down_text =
    "已尝试后台启动网关，但健康检查仍未通过，请手动执行 vorn-cli serve";
// The port named in the text of a failed port search.
inline constexpr std::uint16_t port_hint = 9878;

// How a front end starts the gateway: one form per way of starting, each holding only what
// that way uses.
//
// The server of this process, unless this folder's gateway already answers (looked for at the
// live address: the server's bound port, else the address the folder's lock records, proved by
// the gateway's answer); after the start: health checks of the bound address, the clients made
// to follow the port (a failure there fails the start), and the background gateway in place of
// a server that does not answer.
struct JoinOrStart {};
// The server of this process only: no join, no wait, no fallback.
struct ProcessServer {};
// The folder's gateway lock first (another program running this folder's gateway refuses the
// start instead of being joined), then the server of this process; no wait, no fallback.
struct FolderFirst {};
// Only the background `vorn-cli serve`, which outlives the command; the gateway is looked for
// on the stored port (fallback ports are not tried) with `checks` health checks, each after
// `pause`.
struct BackgroundOnly {
    std::uint32_t checks = 20;
    std::chrono::milliseconds pause{500};
};
using StartForm = std::variant<JoinOrStart, ProcessServer, FolderFirst, BackgroundOnly>;

// How far a front end's stop reaches.
enum class StopReach : std::uint8_t {
    // Nothing: the front end never stops a gateway.
    Nothing,
    // The server of this process (and the folder's gateway lock with it).
    Embedded,
    // That server, the background gateway of "gateway.pid" and every other gateway process of
    // this configuration folder but the caller.
    Everything,
};

struct LifecyclePolicy {
    // The front end, for the logs.
    std::string_view front_end;
    StartForm start = JoinOrStart{};
    StopReach stop = StopReach::Everything;
};

// The defaults above are the window's; each other front end names only how it differs.
inline constexpr LifecyclePolicy window_lifecycle{.front_end = "window"};

inline constexpr LifecyclePolicy tray_lifecycle{
    .front_end = "tray",
    .start = ProcessServer{},
    .stop = StopReach::Embedded,
};

inline constexpr LifecyclePolicy serve_lifecycle{
    .front_end = "serve",
    .start = FolderFirst{},
    .stop = StopReach::Embedded,
};

inline constexpr LifecyclePolicy me_lifecycle{
    .front_end = "me",
    .stop = StopReach::Embedded,
};

inline constexpr LifecyclePolicy env_lifecycle{
    .front_end = "env",
    .start = BackgroundOnly{.checks = 20, .pause = std::chrono::milliseconds(500)},
    .stop = StopReach::Nothing,
};

// What a start takes besides the policy: settings not in place yet (the start's overrides of
// the listen address, a generated key), bound first and saved only once the server listens
// (`start_embedded_gateway_with`), and a port for this run only.
struct StartPlan {
    std::optional<AppConfig> planned;
    std::optional<std::uint16_t> port_for_this_run;
};

// Starts the gateway as `policy` says (the forms of the server of this process; the plan is
// for the two that start it without joining): the base URL of the gateway that answers, or the
// text the front end shows.
asio::awaitable<core::Result<std::string>> start_gateway(AppRuntime runtime, const LifecyclePolicy& policy,
                                                          StartPlan plan = {});

// Makes sure a gateway answers, for a policy of the joining form (another form is refused):
// with `auto_start` off a missing gateway is the "gateway_not_running:" text; else the server
// of this process starts (unless it runs), else the background gateway.
asio::awaitable<core::Status> ensure_gateway_running(AppRuntime runtime, bool auto_start,
                                                     const LifecyclePolicy& policy = window_lifecycle);

// The gateway the command line acts for.
struct FolderGateway {
    GatewayRecord record;
    bool started_now = false;  // the background gateway was started for this command
};

// Makes sure this folder's gateway answers, the command line's way (`env_lifecycle`): the one
// the folder's lock records, once it proved to be that gateway; else, with `start`, the
// background gateway of `config_dir` is started (unless alive) and checked as the policy says.
// A program answering on the stored port that is not this folder's gateway is never joined:
// without `start` that is `port_taken_text`. Needs no command runtime.
asio::awaitable<core::Result<FolderGateway>> ensure_background_gateway(core::Runtime& runtime,
                                                                       const std::filesystem::path& config_dir,
                                                                       const AppConfig& config, bool start,
                                                                       const DaemonOptions& daemon = {});

// This folder's running gateway, proved, without a command runtime (the command line's).
asio::awaitable<std::optional<GatewayRecord>> proved_folder_gateway(core::Runtime& runtime,
                                                                    const std::filesystem::path& config_dir);

// The desktop program's start at launch (`autostart_gateway` on), for a policy of the joining
// form (another form starts nothing and is logged): as that form starts it, but nothing fails:
// each failed step is logged and the next one tried.
asio::awaitable<void> autostart_gateway(AppRuntime runtime, const LifecyclePolicy& policy = window_lifecycle);

// The window's gateway moves to new bind settings (`copy`): while it runs, stopped, a pause for
// the listener, started again (with port fallback) and the clients made to follow its port; not
// running: nothing is started. A failed start is the page's text.
asio::awaitable<core::Status> restart_gateway(AppRuntime runtime, AppConfig copy);

// What a stop ended.
struct StopReport {
    std::optional<std::string> embedded;   // the server of this process: its address
    std::optional<pid_t> background;       // the background gateway of "gateway.pid"
    std::vector<pid_t> others;             // the folder's other gateway processes (a terminal's `serve`)

    // "已停止：…" naming each, or "没有正在运行的网关".
    [[nodiscard]] std::string text() const;
};

// Stops what `policy` reaches (waiting until the server has stopped) and marks the gateway as
// stopped by the user: the watchdog leaves it so until a start. Never fails.
asio::awaitable<StopReport> stop_gateway(AppRuntime runtime, const LifecyclePolicy& policy);

}  // namespace vorn::commands
