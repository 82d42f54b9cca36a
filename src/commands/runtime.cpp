#include "commands/runtime.hpp"

#include <exception>

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/services/health_probe.hpp"
#include "gateway/services/running_port.hpp"
#include "gateway/services/service_loop.hpp"
#include "gateway/services/watchdog.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_access.hpp"
#include "gateway/accounting/usage_persistence.hpp"
#include "routing/settings/address.hpp"
#include "routing/settings/config_file.hpp"
#include "core/os/config_paths.hpp"
#include "gateway/server/state_options.hpp"

namespace vorn::commands {

core::Runtime& AppRuntime::runtime() const { return gateway->runtime; }

GatewayHandle::GatewayHandle() = default;
GatewayHandle::GatewayHandle(gateway::GatewayState state)
    : state_(std::make_shared<const gateway::GatewayState>(std::move(state))) {}
GatewayHandle::operator const gateway::GatewayState&() const {
    static const gateway::GatewayState none;
    return state_ ? *state_ : none;
}
gateway::GatewayShared* GatewayHandle::operator->() const { return state_ ? state_->operator->() : nullptr; }
gateway::GatewayShared& GatewayHandle::operator*() const { return **state_; }
bool GatewayHandle::valid() const { return state_ && state_->valid(); }

namespace {

core::os::ConfigPaths paths_of(const AppRuntime& rt) {
    return core::os::ConfigPaths{rt.config_dir, rt.config_file, rt.log_file};
}

core::Result<AppRuntime> assemble(core::Runtime& runtime, routing::settings::LoadedConfig loaded,
                                  RuntimeOptions options) {
    AppConfig config = std::move(loaded.config);
    routing::settings::normalize_config(config);
    AppRuntime rt;
    rt.config_dir = loaded.paths.config_dir;
    rt.config_file = loaded.paths.config_file;
    rt.log_file = loaded.paths.log_file;
    gateway::GatewayOptions g;
    if (options.edit_gateway) options.edit_gateway(g);
    g.config_dir = rt.config_dir;
    g.config_path = rt.config_file;
    g.settings = config;
    rt.gateway = GatewayHandle(gateway::GatewayState::create(runtime, std::move(g)));
    rt.config = std::make_shared<core::Guarded<AppConfig>>(std::move(config));
    rt.shared = std::make_shared<RuntimeShared>();
    rt.shared->hooks = std::move(options.hooks);
    rt.shared->daemon = std::move(options.daemon);
    rt.shared->commands = std::move(options.commands);
    rt.shared->saved_config = rt.config_copy();
    rt.shared->saved_stamp = routing::settings::config_stamp(rt.config_file);
    return rt;
}

}  // namespace

core::Result<AppRuntime> init_app_runtime(core::Runtime& runtime, RuntimeOptions options) {
    auto loaded = routing::settings::load_or_create_config();
    if (!loaded) return core::fail(loaded.error());
    return assemble(runtime, std::move(*loaded), std::move(options));
}

core::Result<AppRuntime> init_app_runtime_in(core::Runtime& runtime, const std::filesystem::path& config_dir,
                                             RuntimeOptions options) {
    auto loaded = routing::settings::load_or_create_config(core::os::config_paths_in(config_dir));
    if (!loaded) return core::fail(loaded.error());
    return assemble(runtime, std::move(*loaded), std::move(options));
}

core::Result<AppRuntime> init_app_runtime_at(core::Runtime& runtime, const core::os::ConfigPaths& paths,
                                             RuntimeOptions options) {
    auto loaded = routing::settings::load_or_create_config(paths);
    if (!loaded) return core::fail(loaded.error());
    return assemble(runtime, std::move(*loaded), std::move(options));
}

void set_quitting(const AppRuntime& rt) { rt.shared->quitting.store(true); }
bool quitting(const AppRuntime& rt) { return rt.shared->quitting.load(); }

bool gateway_running(const AppRuntime& rt) { return gateway::gateway_server_running(rt.gateway); }

std::string local_gateway_host(const AppConfig& config) { return routing::settings::client_host(config); }

namespace {

asio::awaitable<core::Result<AppConfig>> save_settings(AppRuntime rt, std::function<bool(AppConfig&)> edit,
                                                       bool write_codex) {
    // Under the save lock from the copy to the hand-over, so that this process's saves reach
    // the file and the gateway in order, each editing the newest configuration; the file lock
    // inside keeps other processes' saves apart. Applying looks at the settings file's time, so
    // it stays on the blocking pool too.
    std::optional<AppConfig> saved_copy;
    auto done = co_await rt.runtime().run_blocking([&]() -> core::Result<AppConfig> {
        std::lock_guard lock(rt.shared->save_lock);
        const AppConfig raw = rt.config_copy();
        AppConfig mine = raw;
        if (!edit(mine)) return raw;
        routing::settings::normalize_config(mine);
        routing::settings::ConfigStamp stamp;
        auto written = routing::settings::save_config_change(paths_of(rt), rt.shared->saved_config, mine, &stamp);
        if (!written) return core::fail(std::move(written.error()));
        rt.shared->saved_config = *written;
        rt.shared->saved_stamp = stamp;
        AppConfig now = rt.config->update([&](AppConfig& cfg) {
            cfg = routing::settings::merge_config_change(raw, cfg, *written);
            return cfg;
        });
        gateway::apply_settings(rt.gateway, *written);
        saved_copy = *written;
        return now;
    });
    if (!done || !saved_copy) co_return done;
    if (write_codex && saved_copy->codex_takeover_enabled && rt.shared->hooks.write_codex_takeover) {
        auto& hook = rt.shared->hooks.write_codex_takeover;
        auto written = co_await rt.runtime().run_blocking([&] { return hook(rt.config_dir, *saved_copy); });
        if (!written)
            core::log::warn(commands_log_target, "Codex 配置写入失败（不影响 VORN 配置保存）",
                            {{"error", written.error().chain()}});
    }
    co_return done;
}

}  // namespace

asio::awaitable<core::Result<AppConfig>> update_settings_if(AppRuntime rt, std::function<bool(AppConfig&)> edit) {
    co_return co_await save_settings(std::move(rt), std::move(edit), true);
}

asio::awaitable<core::Result<AppConfig>> update_takeover_record(AppRuntime rt, std::function<void(AppConfig&)> edit) {
    co_return co_await save_settings(std::move(rt), [&edit](AppConfig& cfg) {
        edit(cfg);
        return true;
    }, false);
}

asio::awaitable<core::Result<AppConfig>> update_settings(AppRuntime rt, std::function<void(AppConfig&)> edit) {
    co_return co_await update_settings_if(std::move(rt), [&edit](AppConfig& cfg) {
        edit(cfg);
        return true;
    });
}

asio::awaitable<void> refresh_app_config(AppRuntime rt) {
    if (rt.config_file.empty()) co_return;
    try {
        co_await rt.runtime().run_blocking([&] {
            std::lock_guard lock(rt.shared->save_lock);
            const auto stamp = routing::settings::config_stamp(rt.config_file);
            if (!stamp.exists || stamp == rt.shared->saved_stamp) return;
            auto loaded = routing::settings::load_config(rt.config_file);
            if (!loaded) return;
            AppConfig theirs = std::move(loaded->config);
            rt.config->update(
                [&](AppConfig& cfg) { cfg = routing::settings::merge_config_change(rt.shared->saved_config, cfg, theirs); });
            rt.shared->saved_config = std::move(theirs);
            rt.shared->saved_stamp = stamp;
        });
    } catch (const std::exception& e) {
        core::log::warn(commands_log_target, "reading the settings file again failed", {{"error", e.what()}});
    }
}

namespace {

// The real check: the gateway at host:port answers with the proof of the token the folder's
// lock records (none recorded: nothing is this folder's gateway).
gateway::HealthCheck health_check_of(const AppRuntime& rt) {
    if (rt.shared->commands.health_check) return rt.shared->commands.health_check;
    return [rt](std::string host, std::uint16_t port) -> asio::awaitable<bool> {
        auto record = co_await rt.runtime().run_blocking([&] { return read_gateway_record(rt.config_dir); });
        if (!record) co_return false;
        co_return co_await gateway::proved_health_check(*rt.gateway->upstream.http_client, std::move(host), port,
                                                        record->token);
    };
}

}  // namespace

asio::awaitable<bool> gateway_health(AppRuntime rt, std::string host, std::uint16_t port) {
    gateway::HealthCheck check = health_check_of(rt);
    try {
        co_return co_await check(std::move(host), port);
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<bool> foreign_listener(AppRuntime rt, std::string host, std::uint16_t port) {
    if (co_await gateway_health(rt, host, port)) co_return false;
    try {
        co_return co_await gateway::health_check(*rt.gateway->upstream.http_client, std::move(host), port);
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<std::optional<std::uint16_t>> probe_gateway_ports(AppRuntime rt, AppConfig config) {
    gateway::HealthCheck check = [rt](std::string host, std::uint16_t port) {
        return gateway_health(rt, std::move(host), port);
    };
    co_return co_await gateway::find_running_port(rt.runtime(), std::move(check), std::move(config));
}

asio::awaitable<std::optional<GatewayRecord>> running_folder_gateway(AppRuntime rt) {
    if (rt.config_dir.empty()) co_return std::nullopt;
    auto record = co_await rt.runtime().run_blocking([&] { return read_gateway_record(rt.config_dir); });
    if (!record || record->port == 0) co_return std::nullopt;
    if (!co_await gateway_health(rt, record->host, record->port)) co_return std::nullopt;
    co_return record;
}

asio::awaitable<AppConfig> effective_gateway_config(AppRuntime rt) {
    AppConfig copy = rt.config_copy();
    auto bound = rt.gateway->control.with_read([](const gateway::GatewayControl& c) -> std::uint16_t {
        return c.running ? c.bound_port : 0;
    });
    if (bound != 0) {
        copy.port = bound;
        co_return copy;
    }
    if (auto record = co_await running_folder_gateway(rt)) {
        copy.port = record->port;
        if (routing::settings::client_host(copy) != record->host) copy.host = record->host;
        co_return copy;
    }
    if (co_await background_gateway_alive(rt)) {
        if (auto port = co_await probe_gateway_ports(rt, copy)) copy.port = *port;
    }
    co_return copy;
}

asio::awaitable<core::Status> sync_takeover_port(AppRuntime rt) {
    std::uint16_t configured = rt.config_copy().port;
    AppConfig effective = co_await effective_gateway_config(rt);
    auto& hook = rt.shared->hooks.refresh_takeover;
    if (!hook) co_return core::ok();
    try {
        bool follow = effective.port != configured;
        if (!follow && rt.shared->hooks.clients_point_elsewhere) {
            auto& stale = rt.shared->hooks.clients_point_elsewhere;
            follow = co_await rt.runtime().run_blocking([&] { return stale(rt.config_dir, effective); });
        }
        if (!follow) co_return core::ok();
        co_return co_await rt.runtime().run_blocking([&] { return hook(rt.config_dir, effective); });
    } catch (const std::exception& e) {
        co_return core::fail(e.what());
    }
}

asio::awaitable<bool> background_gateway_alive(AppRuntime rt) {
    co_return co_await rt.runtime().run_blocking(
        [&] { return gateway_daemon_running(rt.config_dir, rt.shared->daemon); });
}

void keep_loop(AppRuntime& rt, std::shared_ptr<gateway::ServiceLoop> loop) {
    if (!loop) return;
    std::lock_guard lock(rt.shared->loops_lock);
    rt.shared->loops.push_back(std::move(loop));
}

void spawn_usage_persistence(AppRuntime& rt, core::time::Clock& clock) {
    std::lock_guard lock(rt.shared->loops_lock);
    if (rt.shared->usage_persistence) return;
    auto loop = gateway::start_usage_persistence(rt.gateway, clock);
    if (!loop) return;
    rt.shared->usage_persistence = true;
    rt.shared->loops.push_back(std::move(loop));
}

void spawn_watchdog(AppRuntime& rt, core::time::Clock& clock) { spawn_watchdog(rt, clock, gateway::WatchdogOptions{}); }

void spawn_watchdog(AppRuntime& rt, core::time::Clock& clock, const gateway::WatchdogOptions& options) {
    keep_loop(rt, gateway::start_watchdog(rt.gateway, watchdog_host(rt), clock, options));
}

namespace {

// The slot's lock, waited for at most this long (a holder never waits on anything).
constexpr std::chrono::seconds slot_wait{5};

template <class F>
auto with_slot(AppRuntime& rt, F&& fn) -> decltype(fn(rt.shared->web_ui.server)) {
    std::unique_lock lock(rt.shared->web_ui.lock, slot_wait);
    if (!lock.owns_lock()) {
        core::log::warn(commands_log_target, "web interface slot busy", {});
        return {};
    }
    return fn(rt.shared->web_ui.server);
}

}  // namespace

std::optional<WebUiHandle> take_web_ui(AppRuntime& rt) {
    return with_slot(rt, [](std::optional<WebUiHandle>& slot) {
        std::optional<WebUiHandle> out = std::move(slot);
        slot.reset();
        return out;
    });
}

void put_web_ui(AppRuntime& rt, WebUiHandle server) {
    std::optional<WebUiHandle> old;
    {
        std::unique_lock lock(rt.shared->web_ui.lock, slot_wait);
        if (!lock.owns_lock()) {
            // A server that cannot be kept is not left running unseen.
            core::log::warn(commands_log_target, "web interface slot busy", {});
            old = std::move(server);
        } else {
            old = std::move(rt.shared->web_ui.server);
            rt.shared->web_ui.server = std::move(server);
        }
    }
    if (old) old->stop();
}

std::optional<std::string> web_ui_address(AppRuntime& rt) {
    return with_slot(rt, [](std::optional<WebUiHandle>& slot) -> std::optional<std::string> {
        if (!slot) return std::nullopt;
        return slot->address();
    });
}

void shutdown_app_runtime(AppRuntime& rt) {
    std::vector<std::shared_ptr<gateway::ServiceLoop>> loops;
    {
        std::lock_guard lock(rt.shared->loops_lock);
        loops.swap(rt.shared->loops);
        rt.shared->usage_persistence = false;
    }
    if (auto web = take_web_ui(rt)) web->stop();
    for (auto& l : loops) l->request_stop();
    for (auto& l : loops) l->stop_and_wait();
    if (rt.runtime().running()) rt.runtime().block_on(gateway::flush_usage(rt.gateway));
}

}  // namespace vorn::commands
