#pragma once
// The command runtime: the one AppRuntime every command receives, and the program's one
// composition root. It builds the gateway (its stores, its proxy paths with the instance's
// options, usage persistence and the background loops) and holds the program's paths, the
// gateway state and the authoritative configuration behind its lock; it knows how a changed
// configuration is saved and handed to the gateway, how the gateway is started and stopped,
// on which port the gateway really answers, and how the clients follow a changed port.
// `vorn-cli serve`, the desktop program and the web interface all start the gateway here.
//
// Lock discipline: a command takes the configuration lock to copy what it needs, and releases
// it before any file write, network request or await. A command changes the configuration only
// through update_settings, which edits a copy and takes it in once saved: what other commands
// see is what is on disk.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/background_gateway.hpp"
#include "commands/gateway_lock.hpp"
#include "commands/host.hpp"
#include "core/json/value.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "routing/records/settings.hpp"
#include "core/os/config_paths.hpp"
#include "routing/settings/config_update.hpp"

namespace vorn::core {
class Runtime;
}
// The gateway is named here by declaration only: what a command needs of it, its .cpp includes.
namespace vorn::gateway {
class GatewayState;
struct GatewayShared;
struct GatewayOptions;
class ServiceLoop;
class WatchdogHost;
struct WatchdogOptions;
}  // namespace vorn::gateway

namespace vorn::commands {

namespace asio = boost::asio;
using routing::AppConfig;

inline constexpr std::string_view commands_log_target = "vorn_lib::commands";

// Steps of other subsystems that the runtime runs at its points; each does nothing until its
// subsystem provides it.
struct RuntimeHooks {
    // Rewrites the Codex client's configuration for a saved configuration (client takeover).
    std::function<core::Status(const std::filesystem::path& config_dir, const AppConfig& config)> write_codex_takeover;
    // Makes the taken-over clients follow the effective port: launcher scripts, then the
    // takeovers re-applied. Runs on the blocking pool.
    std::function<core::Status(const std::filesystem::path& config_dir, const AppConfig& effective)> refresh_takeover;
    // Whether the taken-over clients point at another address than `effective` (their launch
    // scripts name another base URL or key). Runs on the blocking pool.
    std::function<bool(const std::filesystem::path& config_dir, const AppConfig& effective)> clients_point_elsewhere;
    // The clients-environment report (the takeover's `ClientsEnvReport` as a JSON value) for a
    // configuration. Runs on the blocking pool.
    std::function<core::Result<core::json::Value>(const std::filesystem::path& config_dir, const AppConfig& config)>
        compute_clients_env;
};

// Time limits and stand-ins of the commands; the defaults are the commands' own values. Tests
// shorten the limits and replace the health check here.
struct CommandOptions {
    // Waiting for a gateway this process started: probes and the pause after a failed one.
    std::uint32_t health_attempts = 8;
    std::chrono::milliseconds health_pause{500};
    // Waiting for a started background gateway: probes per candidate port.
    std::uint32_t background_health_attempts = 4;
    std::chrono::milliseconds background_health_pause{500};
    // The pause between stopping and starting the gateway after a bind change.
    std::chrono::milliseconds restart_pause{120};
    // The traffic fetch of the status command, and the model list of the local gateway.
    std::chrono::milliseconds traffic_timeout{1200};
    std::chrono::milliseconds model_list_timeout{10'000};
    // The budget of a free-route probe command, the whole model-registry listing, and the
    // workspace webhook test.
    std::chrono::milliseconds free_probe_budget{20'000};
    std::chrono::milliseconds registry_limit{25'000};
    std::chrono::milliseconds webhook_timeout{15'000};
    // The quick chat's connection and whole-request limits.
    std::chrono::milliseconds quick_chat_connect{15'000};
    std::chrono::milliseconds quick_chat_total{60'000};
    // The OpenAI-compatible base URL of a known vendor (unset: the vendor table's).
    std::function<std::optional<std::string>(std::string_view vendor_id)> vendor_base_url;
    // Replaces every health check of a gateway address the commands make (unset: one GET of
    // "/health" through the gateway's client). The gateway's `HealthCheck`.
    std::function<asio::awaitable<bool>(std::string host, std::uint16_t port)> health_check;
    // The process the stop sweep treats as the caller and never signals (unset: this process).
    std::optional<pid_t> sweep_caller_pid;
};

// One lock per stored list: held across load, change, write and hand-over to the gateway, so
// two commands editing the same list never lose each other's change. Taken and held on the
// blocking pool only, never across a network request.
struct ListLocks {
    std::mutex request_rules;
    std::mutex strategy_boxes;
    std::mutex model_registry;  // also the registry step of the cache clean-up and the probe lock
    std::mutex presets;
    std::mutex key_pools;
    std::mutex client_keys;
};

// The web-interface server of this process, when one runs. The lock is held only to take the
// handle out or put one in, never across an await or a server's start.
struct WebUiSlot {
    std::timed_mutex lock;
    std::optional<WebUiHandle> server;
};

// What the runtime shares between its copies besides the configuration.
struct RuntimeShared {
    RuntimeHooks hooks;
    DaemonOptions daemon;
    std::mutex save_lock;  // serialises configuration saves (taken on the blocking pool)
    // Under save_lock: the configuration as this process last read or wrote the file (what a
    // save compares its copy with to find its change), and the file's stamp then.
    AppConfig saved_config;
    routing::settings::ConfigStamp saved_stamp;
    std::mutex loops_lock;
    std::vector<std::shared_ptr<gateway::ServiceLoop>> loops;
    bool usage_persistence = false;  // its loop is among `loops` (under loops_lock)
    std::atomic<bool> quitting{false};  // the user quits the program (set once)
    CommandOptions commands;
    ListLocks list_locks;
    WebUiSlot web_ui;
    std::mutex quit_hooks_lock;
    std::vector<std::function<core::Status()>> quit_hooks;  // run first by the quit clean-up
    // The configuration folder's gateway lock while this runtime's gateway runs (or `serve`
    // took it before starting it).
    std::mutex folder_lock_lock;
    std::optional<GatewayFolderLock> folder_lock;
    // The user stopped the gateway (tray, window, page) and has not started it since: the
    // watchdog leaves it stopped.
    std::atomic<bool> stopped_by_user{false};
};

// The runtime's hold on its gateway state, kept out of this header: it stands for the gateway's
// `GatewayState` handle wherever one is taken (by value or by reference) and reaches the state
// through `->`, both defined where the state is complete.
class GatewayHandle {
public:
    GatewayHandle();
    explicit GatewayHandle(gateway::GatewayState state);
    // A null handle when none was built.
    operator const gateway::GatewayState&() const;  // NOLINT(google-explicit-constructor)
    gateway::GatewayShared* operator->() const;
    gateway::GatewayShared& operator*() const;
    [[nodiscard]] bool valid() const;

private:
    std::shared_ptr<const gateway::GatewayState> state_;
};

// Copies share the gateway, the configuration and the rest: every command, the gateway and
// the web interface see the same ones.
struct AppRuntime {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;
    std::filesystem::path log_file;
    GatewayHandle gateway;
    std::shared_ptr<core::Guarded<AppConfig>> config;
    std::shared_ptr<RuntimeShared> shared;

    [[nodiscard]] core::Runtime& runtime() const;
    // A copy of the configuration (under the read lock).
    [[nodiscard]] AppConfig config_copy() const { return config->read(); }
};

struct RuntimeOptions {
    RuntimeHooks hooks;
    DaemonOptions daemon;
    // Edits the gateway's build options (gateway/server/state_options.hpp): their config_dir,
    // config_path and settings are set by the runtime; the rest (stop grace, proxy timing, vendor
    // lookup, extra certificate authorities) is as this leaves it.
    std::function<void(gateway::GatewayOptions&)> edit_gateway;
    CommandOptions commands;
};

// Start-up: the paths (VORN_CONFIG_DIR, else ~/.vorn; "无法解析用户目录" without a home folder),
// the configuration loaded (or created) and normalised, the gateway state built from it (not
// started), the configuration put behind its lock.
core::Result<AppRuntime> init_app_runtime(core::Runtime& runtime, RuntimeOptions options = {});

// The same for a given configuration folder.
core::Result<AppRuntime> init_app_runtime_in(core::Runtime& runtime, const std::filesystem::path& config_dir,
                                             RuntimeOptions options = {});

// The same for prepared program paths (the command line's).
core::Result<AppRuntime> init_app_runtime_at(core::Runtime& runtime, const core::os::ConfigPaths& paths,
                                             RuntimeOptions options = {});

// ---- the quitting flag of the program (set once when the user quits) ----
void set_quitting(const AppRuntime& runtime);
bool quitting(const AppRuntime& runtime);

// ---- the embedded gateway ----

// Starting and stopping it is gateway_lifecycle's (its steps: runtime/gateway_steps.hpp,
// for the life-cycle's own files only).
// Whether the embedded gateway's server runs.
bool gateway_running(const AppRuntime& runtime);

// ---- operations ----

// The host that local callers use: "127.0.0.1" for the host "0.0.0.0" or with LAN access on,
// else `host`.
std::string local_gateway_host(const AppConfig& config);

// Changes the configuration: `edit` runs on a copy of the one in memory, and the copy is saved
// (on the blocking pool): under the file lock the file is read again and only the fields this
// process changed since it last read or wrote the file are applied to it (config_update.hpp),
// so a change another process saved meanwhile stays. Only once written does the result become
// the copy in memory and go to the gateway; a save that fails leaves both as they were and is
// the error. With the Codex takeover on, the Codex client's configuration is rewritten then (a
// failure there is only logged). Saves of this process run one at a time, each on the newest
// configuration. Gives the configuration in memory after the change.
asio::awaitable<core::Result<AppConfig>> update_settings(AppRuntime runtime, std::function<void(AppConfig&)> edit);
// The same for an edit that may find nothing to change: when it answers false, nothing is
// saved and the configuration in memory is given unchanged.
asio::awaitable<core::Result<AppConfig>> update_settings_if(AppRuntime runtime, std::function<bool(AppConfig&)> edit);
// As update_settings, without rewriting the Codex client's files: for the record of a takeover
// whose own apply writes them next (and takes them back when it fails).
asio::awaitable<core::Result<AppConfig>> update_takeover_record(AppRuntime runtime, std::function<void(AppConfig&)> edit);

// Takes in what another process saved: when the file changed since this process last read or
// wrote it, it is read and its changes go into the copy in memory (changes made in memory and
// not saved yet stay). Every command runs this first. A file that does not load changes nothing.
asio::awaitable<void> refresh_app_config(AppRuntime runtime);

// The first candidate port on which a gateway answers (all probed at once), or nothing.
asio::awaitable<std::optional<std::uint16_t>> probe_gateway_ports(AppRuntime runtime, AppConfig config);

// Does this folder's gateway answer at host:port: a health check carrying the proof of the
// token the folder's lock records (the runtime's stand-in when a test set one).
asio::awaitable<bool> gateway_health(AppRuntime runtime, std::string host, std::uint16_t port);
// Something answers the health route at host:port, but not with this folder's proof.
asio::awaitable<bool> foreign_listener(AppRuntime runtime, std::string host, std::uint16_t port);

// This folder's running gateway as its lock records it (this process's or another's), once it
// proved on its health route to be that gateway; nothing when none runs or the one recorded
// does not answer with the proof. Never the address of a program that merely answers there.
asio::awaitable<std::optional<GatewayRecord>> running_folder_gateway(AppRuntime runtime);

// A copy of the configuration whose address is the one this folder's gateway really answers
// on: the embedded server's bound port while it runs; else the address the folder's lock
// records, once proved; else, while a background gateway is alive, the first candidate port
// that proves; else the configured port.
asio::awaitable<AppConfig> effective_gateway_config(AppRuntime runtime);

// Makes the taken-over clients follow the port the gateway answers on: when the effective
// port differs from the configured one, or the clients' launch scripts point elsewhere (after
// any change of the port: the settings command, `serve --port`, a fallback), runs the takeover
// refresh with the effective configuration on the blocking pool and gives its result. The
// gateway's start runs it too.
asio::awaitable<core::Status> sync_takeover_port(AppRuntime runtime);

// Whether the background gateway is alive (on the blocking pool).
asio::awaitable<bool> background_gateway_alive(AppRuntime runtime);

// The watchdog's view of the runtime: its settings, effective port, port sync, background
// launch and the quitting flag (its restarts run the life-cycle's steps).
std::shared_ptr<gateway::WatchdogHost> watchdog_host(AppRuntime runtime);

// The background loops of the desktop program, kept by the runtime until shutdown: usage
// persistence (when the configuration folder is known; at most one loop per runtime) and the
// watchdog.
void spawn_usage_persistence(AppRuntime& runtime, core::time::Clock& clock = core::time::system_clock());
void spawn_watchdog(AppRuntime& runtime, core::time::Clock& clock = core::time::system_clock());
void spawn_watchdog(AppRuntime& runtime, core::time::Clock& clock, const gateway::WatchdogOptions& options);
// Keeps another loop until shutdown.
void keep_loop(AppRuntime& runtime, std::shared_ptr<gateway::ServiceLoop> loop);

// ---- the web-interface slot ----

// Takes the running web-interface server out of the slot (the slot is left empty).
std::optional<WebUiHandle> take_web_ui(AppRuntime& runtime);
// Puts a server into the slot; one found there is stopped (after the lock is released).
void put_web_ui(AppRuntime& runtime, WebUiHandle server);
// The address of the server in the slot, if any.
std::optional<std::string> web_ui_address(AppRuntime& runtime);

// Program exit: the loops are stopped and pending usage is written. From a thread that is not
// one of the runtime's.
void shutdown_app_runtime(AppRuntime& runtime);

}  // namespace vorn::commands
