// The background gateway: "gateway.pid" reading, the identity check before anything is
// signalled, and a real detached gateway (the serve stand-in) started, found and stopped.

#include <gtest/gtest.h>

#include <thread>

#include "commands/background_gateway.hpp"
#include "commands/runtime.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "gateway/services/health_probe.hpp"
#include "runtime_fixture.hpp"
#include "support/free_port.hpp"
#include "support/service_clock.hpp"
#include "support/temp_home.hpp"

namespace cmd = vorn::commands;
namespace fs = std::filesystem;
namespace proc = vorn::core::process;
using namespace std::chrono_literals;

namespace {

TEST(GatewayPidFile, Reading) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {"1234", 1234},      {" 1234\n", 1234},     {"+1234", 1234}, {"\t+42 \r\n", 42},
        {"4294967295", 4294967295u}, {"0", 0u},       {"", std::nullopt},  {"  ", std::nullopt},
        {"+", std::nullopt}, {"-5", std::nullopt},  {"12a", std::nullopt}, {"4294967296", std::nullopt},
        {"++1", std::nullopt}, {"+ 1", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd::parse_gateway_pid(c.text), c.pid) << "'" << c.text << "'";
}

TEST(CliProgram, OutsideTheDesktopProgramItIsTheRunningExecutable) {
    auto p = cmd::locate_cli_program();
    ASSERT_TRUE(p.has_value()) << p.error().chain();
    EXPECT_EQ(*p, proc::exe_path(proc::current_pid()).value());
}

class PidFile : public vorn::test::TempHomeTest {
protected:
    PidFile() {
        (void)vorn::core::fs::create_folders(config_dir());
        options.program = vorn::test::serve_stub_program();
        options.stop_grace = 500ms;
    }
    fs::path file() const { return config_dir() / "gateway.pid"; }
    void write(std::string_view text) const { ASSERT_TRUE(vorn::core::fs::write_atomic(file(), text).has_value()); }

    cmd::DaemonOptions options;
};

TEST_F(PidFile, UnrelatedLiveProcessIsNotRunningNeverSignalledAndRemoved) {
    auto sleeper = proc::spawn_detached({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value());
    ASSERT_TRUE(vorn::test::eventually([&] { return proc::is_alive(*sleeper); }));
    // Also when it happens to be started with "serve" as its argument.
    for (std::string text : {std::to_string(*sleeper), "+" + std::to_string(*sleeper) + "\n"}) {
        write(text);
        EXPECT_FALSE(cmd::gateway_daemon_running(config_dir(), options));
        EXPECT_FALSE(fs::exists(file()));
        write(text);
        cmd::stop_gateway_daemon(config_dir(), options);
        EXPECT_FALSE(fs::exists(file()));
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(proc::is_alive(*sleeper));
    }
    // Starting over such a file starts our own gateway instead of trusting it: covered by the
    // daemon test below; here the unrelated process stays untouched.
    EXPECT_TRUE(proc::is_alive(*sleeper));
    EXPECT_TRUE(proc::terminate(*sleeper, 1000ms));
}

TEST_F(PidFile, TextThatIsNoProcessIdAndDeadProcesses) {
    EXPECT_FALSE(cmd::gateway_daemon_running(config_dir(), options));  // no file
    write("12a");
    EXPECT_FALSE(cmd::gateway_daemon_running(config_dir(), options));
    EXPECT_TRUE(fs::exists(file()));  // kept until a stop or a start
    cmd::stop_gateway_daemon(config_dir(), options);
    EXPECT_FALSE(fs::exists(file()));
    cmd::stop_gateway_daemon(config_dir(), options);  // nothing to do

    // A process that has ended (a reaped child of ours), and ids that address no single process.
    auto done = proc::run({"true"});
    ASSERT_TRUE(done.has_value());
    for (std::string text : {"0", "4294967295", "2147483648"}) {
        write(text);
        EXPECT_FALSE(cmd::gateway_daemon_running(config_dir(), options)) << text;
        EXPECT_FALSE(fs::exists(file())) << text;
    }
}

TEST(BackgroundGateway, StartedOnceFoundHealthyAndStopped) {
    vorn::test::TempHome home;
    // A free port for the background gateway, below the kernel's ephemeral range so no
    // connection of a test beside this one takes it first.
    const std::uint16_t port = vorn::test::free_port();
    vorn::test::write_config(home.config_dir(), [&](vorn::routing::AppConfig& c) { c.port = port; });
    cmd::DaemonOptions options;
    options.program = vorn::test::serve_stub_program();
    ASSERT_TRUE(fs::exists(*options.program));

    ASSERT_TRUE(cmd::start_gateway_daemon(home.config_dir(), options).has_value());
    auto text = vorn::core::fs::read_file(home.config_dir() / "gateway.pid").value();
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    auto pid = static_cast<pid_t>(*cmd::parse_gateway_pid(text));
    EXPECT_TRUE(cmd::gateway_daemon_running(home.config_dir(), options));
    EXPECT_EQ(cmd::gateway_daemon_pid(home.config_dir(), options), pid);

    // A second start while it runs changes nothing.
    ASSERT_TRUE(cmd::start_gateway_daemon(home.config_dir(), options).has_value());
    EXPECT_EQ(vorn::core::fs::read_file(home.config_dir() / "gateway.pid").value(), text);

    {
        vorn::core::Runtime rt(2);
        rt.start();
        {
            vorn::core::http::Client client(rt);
            EXPECT_TRUE(rt.block_on(vorn::gateway::wait_until_healthy(client, "127.0.0.1", port, 40, 100ms)));
        }
        rt.stop();
        rt.join();
    }

    cmd::stop_gateway_daemon(home.config_dir(), options);
    EXPECT_FALSE(fs::exists(home.config_dir() / "gateway.pid"));
    EXPECT_TRUE(vorn::test::eventually([&] { return !proc::is_alive(pid); }, 5000ms));
    EXPECT_FALSE(cmd::gateway_daemon_running(home.config_dir(), options));
}

TEST(BackgroundGateway, MissingProgramFailsToStart) {
    vorn::test::TempHome home;
    cmd::DaemonOptions options;
    options.program = home.path() / "no-such-program";
    auto st = cmd::start_gateway_daemon(home.config_dir(), options);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "后台启动 vorn-cli serve 失败");
    EXPECT_FALSE(st.error().causes.empty());
    EXPECT_FALSE(fs::exists(home.config_dir() / "gateway.pid"));
}

}  // namespace
