// The takeover at the command runtime's points: the clients following a fallback port, the
// Codex files after a save, and the clients-environment report through the runtime.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "commands/command_fixture.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "core/log/capture.hpp"
#include "routing/settings/config_file.hpp"
#include "takeover/hooks.hpp"
#include "takeover_fixture.hpp"

namespace takeover = vorn::takeover;
namespace commands = vorn::commands;
namespace stdfs = std::filesystem;
using vorn::routing::AppConfig;
using vorn::test::slurp;

namespace {

// Runs the command runtime with the takeover hooks plugged in and looks at what reaches the client
// files, the stored configuration and the log. A RuntimeFixture is built from a configuration edit
// and these options, and commands are driven to their end through block_on. The port tests start
// the embedded gateway before they sync, because the port it really bound decides whether the sync
// has anything to write. The environment overlay belongs to the whole process, so each test begins
// with an OverlayReset.
commands::RuntimeOptions takeover_options() {
    commands::RuntimeOptions options = vorn::test::quick_options();
    options.hooks = takeover::runtime_hooks();
    return options;
}

// Declared first in a test and so destroyed last: the overlay is emptied once the RuntimeFixture
// is gone, and also when a failed ASSERT returns early.
struct OverlayReset {
    ~OverlayReset() { vorn::core::process::test_hooks::clear_process_env_overlay(); }
};

// Sets the id list and the two per-client flags together, so code reading either sees both clients
// taken over.
void take_both(AppConfig& c) {
    c.active_takeover_ids = {"claude-code", "codex"};
    c.claude_takeover_enabled = true;
    c.codex_takeover_enabled = true;
}

// Reads the port from disk, which tells a saved change from one that only reached memory. A failed
// load is reported and gives 0.
std::uint16_t stored_port(const stdfs::path& dir) {
    auto loaded = vorn::routing::settings::load_config(dir / "config.toml");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().chain());
    return loaded ? loaded->config.port : 0;
}

TEST(TakeoverRuntime, ClientsFollowTheBoundFallbackPort) {
    OverlayReset reset;
    // Occupies the configured port until the test ends, which forces the gateway on to its
    // fallback list.
    vorn::test::PortHolder held;
    ASSERT_TRUE(held.ok());
    const std::uint16_t fallback = vorn::test::free_port();
    vorn::test::RuntimeFixture f(
        [&](AppConfig& c) {
            c.port = held.port();
            c.port_fallback_enabled = true;
            c.port_fallback_ports = {fallback};
            take_both(c);
        },
        takeover_options());
    const stdfs::path dir = f.app.config_dir;
    const stdfs::path home = f.home.path();
    auto url = f.runtime.block_on(commands::start_embedded_gateway(f.app));
    ASSERT_TRUE(url) << url.error().chain();
    const std::string bound = "127.0.0.1:" + std::to_string(fallback);
    // Shows that the fallback was really bound; the file checks below mean nothing otherwise.
    ASSERT_EQ(*url, "http://" + bound);

    ASSERT_TRUE(f.runtime.block_on(commands::sync_takeover_port(f.app)));
    for (const stdfs::path& file : {home / ".codex" / "config.toml", dir / "env.sh", dir / "claude-vorn.sh",
                                    dir / "codex-vorn.sh"}) {
        auto text = slurp(file);
        ASSERT_TRUE(text) << file;
        EXPECT_NE(text->find(bound), std::string::npos) << file << "\n" << *text;
    }
    // The fallback is not written back as a setting. With 5000 held and 5001 as fallback, the
    // client files name 5001 while the stored and the running configuration both keep 5000.
    EXPECT_EQ(stored_port(dir), held.port());
    EXPECT_EQ(f.app.config_copy().port, held.port());
}

TEST(TakeoverRuntime, EqualPortsChangeNoFile) {
    OverlayReset reset;
    const std::uint16_t port = vorn::test::free_port();
    vorn::test::RuntimeFixture f(
        [&](AppConfig& c) {
            c.port = port;
            take_both(c);
        },
        takeover_options());
    const stdfs::path dir = f.app.config_dir;
    ASSERT_TRUE(f.runtime.block_on(commands::start_embedded_gateway(f.app)));
    // Taken after the start, so a difference could come only from the sync.
    const auto before = slurp(dir / "config.toml");
    ASSERT_TRUE(f.runtime.block_on(commands::sync_takeover_port(f.app)));
    EXPECT_EQ(slurp(dir / "config.toml"), before);
    for (const stdfs::path& file :
         {f.home.path() / ".codex" / "config.toml", dir / "env.sh", dir / "claude-vorn.sh", dir / "codex-vorn.sh"})
        EXPECT_FALSE(stdfs::exists(file)) << file;
}

TEST(TakeoverRuntime, SaveSurvivesAnUnwritableCodexHome) {
    OverlayReset reset;
    vorn::test::RuntimeFixture f([](AppConfig& c) { c.codex_takeover_enabled = true; }, takeover_options());
    // A plain file standing where a parent folder is needed makes creating blocker/codex fail even
    // for root, whom permission bits would not stop.
    const stdfs::path blocker = f.home.path() / "blocker";
    vorn::test::put(blocker, "a file, not a folder");
    ::setenv("CODEX_HOME", (blocker / "codex").c_str(), 1);
    vorn::core::log::CaptureSink logs;
    auto saved =
        f.runtime.block_on(commands::update_settings(f.app, [](AppConfig& c) { c.log_retention_days = 11; }));
    ::unsetenv("CODEX_HOME");
    // Checked after CODEX_HOME is removed, since a failing ASSERT returns and would leave the
    // variable to later tests.
    ASSERT_TRUE(saved) << saved.error().chain();
    // The failed client write shows up as one warning in the log and not as the result of the
    // save.
    EXPECT_EQ(logs.find(vorn::core::log::Level::Warn, "Codex 配置写入失败（不影响 VORN 配置保存）").size(), 1u);
    auto loaded = vorn::routing::settings::load_config(f.app.config_file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.log_retention_days, 11u);
}

TEST(TakeoverRuntime, ClientsEnvReportThroughTheRuntime) {
    OverlayReset reset;
    vorn::test::RuntimeFixture f({}, takeover_options());
    const AppConfig cfg = f.app.config_copy();
    auto value = f.app.shared->hooks.compute_clients_env(f.app.config_dir, cfg);
    ASSERT_TRUE(value);
    auto keys = [](const vorn::core::json::Value& v) {
        std::vector<std::string> out;
        for (const auto& [k, m] : v.as_object()) out.push_back(k);
        return out;
    };
    const std::vector<std::string> order{"listen_url", "gateway_reachable", "claude", "codex", "has_issues"};
    // Compared as a list, so the order of the members counts as well as their names.
    EXPECT_EQ(keys(*value), order);
    EXPECT_EQ(keys(*value->find("claude")),
              (std::vector<std::string>{"client", "configured", "variables", "missing", "issues", "note"}));
    auto status = f.runtime.block_on(commands::clients_env_status(f.app, cfg));
    EXPECT_EQ(keys(status), order);
    EXPECT_EQ(vorn::core::json::write(*status.find("codex")->find("client")), "\"Codex\"");
}

}  // namespace
