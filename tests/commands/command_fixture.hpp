#pragma once
// Commands as a page calls them: a runtime in a temp home, the full command table, JSON text
// in, the outcome out. Also plain listeners that hold ports, the built `vorn-cli`, detached
// `serve` processes that end with the test, and a recording desktop host.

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
#include "commands/runtime_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "support/loopback_socket.hpp"
#include "webui/all_commands.hpp"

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

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    PortHolder h;
    return h.port();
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

// Waits until `ready` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// A desktop host that records events and whose web interface is a plain listener on the
// asked port, bound where the runtime's LAN setting says (LAN on: every interface).
class RecordingHost final : public commands::AppHost {
public:
    explicit RecordingHost(commands::AppRuntime runtime) : runtime_(std::move(runtime)) {}

    void emit(std::string_view event, const core::json::Value& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), core::json::write(payload));
    }
    asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui(std::uint16_t port) override {
        if (port == 0) co_return core::fail("WebUI 端口不能为 0");
        const bool lan = runtime_.config_copy().allow_lan_access;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            co_return core::fail("WebUI 启动失败：端口被占用");
        }
        std::string address = std::string(lan ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port);
        ++starts;
        co_return commands::WebUiHandle(address, [fd] { ::close(fd); });
    }
    core::Status apply_overlay_window(routing::OverlayConfig&) override { return core::ok(); }
    core::Status start_overlay_drag() override { return core::ok(); }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> starts{0};

private:
    commands::AppRuntime runtime_;
};

// The runtime fixture's options with the waits shortened.
inline commands::RuntimeOptions quick_options(commands::RuntimeOptions options = {}) {
    options.commands.health_pause = std::chrono::milliseconds(100);
    options.commands.background_health_attempts = 20;
    options.commands.background_health_pause = std::chrono::milliseconds(250);
    return options;
}

struct CommandFixture : RuntimeFixture {
    explicit CommandFixture(const std::function<void(routing::AppConfig&)>& edit = {},
                            commands::RuntimeOptions options = quick_options())
        : RuntimeFixture(edit, std::move(options)), registry(webui::all_commands()) {}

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
