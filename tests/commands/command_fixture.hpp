#pragma once
// Commands as a page calls them: a runtime in a temp home, the full command table, JSON text
// in, the outcome out. Also plain listeners that hold ports, the built `vorn-cli`, detached
// `serve` processes that end with the test, login shells of the temp HOME, and a recording
// desktop host.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/registry.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/health_probe.hpp"
#include "commands/runtime_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "support/free_port.hpp"
#include "support/loopback_socket.hpp"
#include "support/service_clock.hpp"
#include "app/all_commands.hpp"
#include "webui/server.hpp"

namespace vorn::test {

namespace asio = boost::asio;

// A command's answer text read back as JSON (a failed parse is a test failure).
inline core::json::Value parsed(const std::string& text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : core::json::Value();
}

// The member `key` of an object as compact JSON text, or "<absent>".
inline std::string member(const core::json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m ? core::json::write(*m) : "<absent>";
}

// Sets an environment variable for its lifetime, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A log event's message and its text fields, for looking for what must not be logged.
inline std::string event_text(const core::log::Event& e) {
    std::string text = e.message;
    for (const auto& field : e.fields)
        if (const auto* v = std::get_if<std::string>(&field.value)) text += " " + *v;
    return text;
}

inline std::filesystem::path cli_program() {
    const char* dir = std::getenv("VORN_TEST_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "vorn-cli";
}

// Processes started detached for a test; each is ended (SIGKILL) when the test ends.
class Spawned {
public:
    ~Spawned() {
        for (pid_t pid : pids_)
            if (core::process::is_alive(pid)) ::kill(pid, SIGKILL);
    }
    pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& config_dir) {
        core::process::DetachOptions options;
        options.env = {{"VORN_CONFIG_DIR", config_dir.string()}};
        auto pid = core::process::spawn_detached(argv, options);
        EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().chain());
        if (!pid) return -1;
        pids_.push_back(*pid);
        return *pid;
    }
    void adopt(pid_t pid) { pids_.push_back(pid); }

private:
    std::vector<pid_t> pids_;
};

// What `bash -lc 'echo $NAME'` prints in the temp HOME: only the login files can give the
// name a value (it is removed from what the shell inherits).
inline std::string login_shell_echo(const std::string& name) {
    core::process::RunOptions o;
    o.env = {{name, std::nullopt}};
    o.timeout = std::chrono::seconds(20);
    o.new_session = true;
    auto r = core::process::run({"bash", "-lc", "echo $" + name}, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? r->out.bytes() : std::string("<failed>");
}

// The user's own login files in `home` (Debian's skeleton files).
inline void skeleton_rc_files(const std::filesystem::path& home) {
    for (const char* name : {".profile", ".bashrc"})
        std::filesystem::copy_file(std::filesystem::path("/etc/skel") / name, home / name);
}

// A desktop host that records events and whose web interface is the real web server (bound
// where the runtime's LAN setting says), as the desktop program starts it.
class RecordingHost final : public commands::AppHost {
public:
    explicit RecordingHost(commands::AppRuntime runtime) : runtime_(std::move(runtime)) {}

    void emit(std::string_view event, const core::json::Value& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), core::json::write(payload));
    }
    asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui(std::uint16_t port) override {
        auto started = co_await webui::start_web_ui_handle(runtime_, port, registry_);
        if (started) ++starts;
        co_return started;
    }
    core::Status apply_overlay_window(routing::OverlayConfig&) override { return core::ok(); }
    core::Status start_overlay_drag() override { return core::ok(); }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> starts{0};

private:
    commands::AppRuntime runtime_;
    const commands::CommandRegistry registry_ = vorn::app::all_commands();
};

// The runtime fixture's options with the waits shortened.
inline commands::RuntimeOptions quick_options(commands::RuntimeOptions options = {}) {
    options.commands.health_pause = std::chrono::milliseconds(100);
    options.commands.background_health_attempts = 20;
    options.commands.background_health_pause = std::chrono::milliseconds(250);
    return options;
}

// The quick options with the built `vorn-cli serve` as the background gateway.
inline commands::RuntimeOptions serve_options() {
    commands::RuntimeOptions options = quick_options();
    options.daemon.program = cli_program();
    return options;
}

// The quick options with the serve stand-in as the background gateway: it holds no folder lock,
// so several gateways of one folder can run at once, as older builds could leave them (a
// `vorn-cli serve` refuses to start beside another of its folder).
inline commands::RuntimeOptions stray_serve_options() {
    commands::RuntimeOptions options = quick_options();
    options.daemon.program = serve_stub_program();
    return options;
}

// A gateway that tries `ports` in order: the first is the configured port, the rest its
// fallbacks.
inline std::function<void(routing::AppConfig&)> ports_in_order(std::vector<std::uint16_t> ports) {
    return [ports = std::move(ports)](routing::AppConfig& c) {
        c.port = ports.front();
        c.port_fallback_enabled = true;
        c.port_fallback_ports.assign(ports.begin() + 1, ports.end());
    };
}

// Takes whatever answers the health route as this folder's gateway: for a stand-in of the
// gateway, which cannot give the proof of the folder lock's token.
inline void trust_stand_in_gateway(commands::AppRuntime& app) {
    auto client = app.gateway->upstream.http_client;
    app.shared->commands.health_check = [client](std::string host, std::uint16_t port) {
        return gateway::health_check(*client, std::move(host), port);
    };
}

struct CommandFixture : RuntimeFixture {
    explicit CommandFixture(const std::function<void(routing::AppConfig&)>& edit = {},
                            commands::RuntimeOptions options = quick_options())
        : RuntimeFixture(edit, std::move(options)), registry(vorn::app::all_commands()) {}

    // Runs a command with JSON argument text, as a page sends it.
    commands::CommandOutcome invoke(std::string_view name, std::string_view args_json = "{}",
                                    std::shared_ptr<commands::AppHost> host = nullptr) {
        auto args = core::json::parse(args_json);
        EXPECT_TRUE(args.has_value()) << args_json;
        commands::CommandCall call{app, std::move(host)};
        auto outcome = runtime.block_on(
            commands::invoke_command(registry, std::move(call), std::string(name), args ? *args : core::json::Value()));
        EXPECT_TRUE(outcome.has_value()) << "no command " << name;
        return outcome ? *outcome : commands::CommandOutcome(std::unexpected(std::string("not found")));
    }
    // The answer as compact JSON text (the desktop form), or "error: <text>".
    std::string answer(std::string_view name, std::string_view args_json = "{}",
                       std::shared_ptr<commands::AppHost> host = nullptr) {
        auto out = invoke(name, args_json, std::move(host));
        return out ? core::json::write(*out) : "error: " + out.error();
    }

    commands::CommandRegistry registry;
};

}  // namespace vorn::test
