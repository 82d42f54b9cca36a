// How `serve` starts: one gateway per configuration folder, the port it took when the wanted
// one is busy, a fresh home whose only provider (the free channel) has no origin yet, and what
// a start writes: nothing before it listens, and nothing at all when nothing changed (a full
// disk included).

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

#include "cli_serve_support.hpp"
#include "commands/gateway_lock.hpp"
#include "core/fs/files.hpp"
#include "core/os/launchers.hpp"
#include "core/text/text.hpp"
#include "gateway/accounting/notices.hpp"
#include "support/service_clock.hpp"

namespace vorn::test {
namespace {

using CliServeStart = CliServeTest;

TEST_F(CliServeStart, ASecondServeOnTheSameFolderExitsNamingTheRunningOne) {
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ServeProcess first({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    // The port is saved once the gateway listens: a moment after it first answers.
    ASSERT_TRUE(eventually([&] { return stored_config(config_dir()).port == port; }));
    const std::string before = config_text();

    // Another port, and LAN access: nothing of it may be saved or started.
    CliRun second = run_cli({"serve", "--lan", "--port", std::to_string(free_port())});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with("Error: 此配置目录已有 VORN 网关在运行：" + origin)) << second.err;
    EXPECT_EQ(config_text(), before);

    first.signal(SIGINT);
    EXPECT_EQ(first.finish().status, 0);
    // Stopped, the folder is free again.
    ServeProcess again({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    again.signal(SIGINT);
    EXPECT_EQ(again.finish().status, 0);
}

TEST_F(CliServeStart, ABusyPortFallsBackAndSaysWhichPortItTook) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    const std::uint16_t fallback = free_port();
    edit_config([&](routing::AppConfig& cfg) {
        cfg.port_fallback_enabled = true;
        cfg.port_fallback_ports = {fallback};
    });
    ServeProcess serve({"--port", std::to_string(taken.port())});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(fallback)));
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VORN gateway listening on http://127.0.0.1:" + std::to_string(fallback) + "\n");
    EXPECT_EQ(r.err, "info: 端口 " + std::to_string(taken.port()) + " 已被占用，网关改用端口 " +
                         std::to_string(fallback) + "\n");
}

TEST_F(CliServeStart, AFreshHomeAnswersAtOnceThatNoProviderIsConfigured) {
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // No `init`, and the free routes as shipped: no origin given.
    ServeProcess serve({"--port", std::to_string(port)}, {{"VORN_FREE_ROUTE_ORIGINS", std::nullopt}});
    ASSERT_TRUE(wait_healthy(origin));
    const auto started = std::chrono::steady_clock::now();
    auto chat = fetch("POST", origin + "/v1/chat/completions",
                      R"({"model":"orvel","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_EQ(chat->status(), 200);
    EXPECT_NE(chat->body.find(gateway::notice_text(gateway::NoticeKind::NotConfigured)), std::string::npos)
        << chat->body;
    // Nothing was sent and nothing waited for (a send to a placeholder used to hang for minutes).
    EXPECT_LT(took, std::chrono::seconds(5));
    auto models = fetch("GET", origin + "/v1/models");
    ASSERT_TRUE(models);
    EXPECT_NE(models->body.find(R"("status":"not configured")"), std::string::npos) << models->body;
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
}

// `--port 0` is any free port: the gateway takes one, says so, and the stored port stays (the
// next plain start is on it again).
TEST_F(CliServeStart, PortZeroListensOnAnyFreePortAndSavesNoPort) {
    const std::uint16_t stored = free_port();
    edit_config([&](routing::AppConfig& cfg) { cfg.port = stored; });
    const std::string before = config_text();
    ServeProcess serve({"--port", "0"});
    // The running gateway's address is in its lock file once it listens.
    std::string url;
    ASSERT_TRUE(eventually([&] {
        auto noted = commands::read_gateway_record(config_dir());
        url = noted ? noted->url() : std::string();
        return !url.empty();
    }));
    ASSERT_TRUE(wait_healthy(url));
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VORN gateway listening on " + url + "\n");
    const std::string port = url.substr(url.rfind(':') + 1);
    EXPECT_NE(port, "0");
    EXPECT_NE(port, std::to_string(stored));
    EXPECT_EQ(r.err, "info: 端口 0 表示任意空闲端口：网关使用端口 " + port + "（仅本次运行，不写入配置）\n");
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(stored_config(config_dir()).port, stored);
}

// Where a start cannot listen it saves nothing: no host, no port, no LAN access, no generated
// key; the file keeps its bytes and no notice names a key that is not there.
TEST_F(CliServeStart, AStartThatCannotListenLeavesTheSettingsFileAsItWas) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    const std::string busy = std::to_string(taken.port());
    struct Case {
        std::vector<std::string> args;
        bool fallback;
    };
    const std::vector<Case> cases = {
        // Well-formed addresses of no interface here (documentation ranges), with and without
        // the fallback ports: a key is generated for them, and must not be kept.
        {{"--host", "192.0.2.77"}, true},
        {{"--host", "198.51.100.20", "--port", std::to_string(free_port())}, false},
        {{"--host", "2001:db8::77"}, true},
        // LAN access on a port that is taken, with no fallback.
        {{"--lan", "--port", busy}, false},
        {{"--port", busy}, false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        edit_config([&](routing::AppConfig& cfg) {
            cfg.port_fallback_enabled = c.fallback;
            cfg.port_fallback_ports = {free_port()};
        });
        const std::string before = config_text();
        ASSERT_NE(before.find("gateway_client_api_key"), std::string::npos);
        std::vector<std::string> args{"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_EQ(r.err.find("gateway_client_api_key"), std::string::npos) << r.err;
        EXPECT_EQ(config_text(), before);
        // The refusal names the port tried first: the one asked for (or stored).
        std::string tried = std::to_string(stored_config(config_dir()).port);
        for (std::size_t i = 0; i + 1 < c.args.size(); ++i)
            if (c.args[i] == "--port") tried = c.args[i + 1];
        EXPECT_TRUE(r.err.find(":" + tried + "：") != std::string::npos || r.err.find("端口 " + tried) != std::string::npos)
            << r.err;
    }
    // The same settings start on the next try.
    const std::uint16_t port = free_port();
    ServeProcess serve({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(port)));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
}

struct Stamp {
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_ino, st.st_mtim};
}

// The files a plain start would rewrite with the same bytes: the settings and the launchers.
std::vector<std::filesystem::path> start_files(const std::filesystem::path& dir) {
    return {dir / "config.toml", dir / std::string(core::os::kClaudeLauncherFile),
            dir / std::string(core::os::kCodexLauncherFile)};
}

// The settings and the launch scripts are written only when their bytes change: a second plain
// start (here on a fallback port, so the clients follow it) leaves them as they were.
TEST_F(CliServeStart, APlainStartRewritesNoFileWhoseBytesStayTheSame) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    const std::uint16_t fallback = free_port();
    edit_config([&](routing::AppConfig& cfg) {
        cfg.port = taken.port();
        cfg.port_fallback_enabled = true;
        cfg.port_fallback_ports = {fallback};
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(fallback);
    for (int run = 0; run < 2; ++run) {
        std::vector<std::optional<Stamp>> before;
        for (const auto& f : start_files(config_dir())) before.push_back(stamp_of(f));
        // A stamp is a time: one start after the other may fall in the same tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ServeProcess serve({});
        ASSERT_TRUE(wait_healthy(origin));
        serve.signal(SIGINT);
        EXPECT_EQ(serve.finish().status, 0);
        const auto files = start_files(config_dir());
        for (std::size_t k = 0; k < files.size(); ++k) {
            SCOPED_TRACE(files[k].string());
            ASSERT_TRUE(stamp_of(files[k]));
            // The first start writes the launchers (they did not exist); the second, nothing.
            if (run == 1 || k == 0) {
                EXPECT_EQ(stamp_of(files[k]), before[k]);
            }
        }
        auto script = core::fs::read_file(files[1]);
        ASSERT_TRUE(script);
        EXPECT_NE(script->find(origin), std::string::npos) << *script;
    }
}

// A file the user edited by hand (a comment of theirs, their own order of keys) holds the same
// settings: a start that changes none writes nothing, so the file keeps its bytes and inode.
TEST_F(CliServeStart, AHandEditedSettingsFileStaysAsTheUserWroteIt) {
    const std::uint16_t port = free_port();
    edit_config([&](routing::AppConfig& cfg) { cfg.port = port; });
    // The user's hand: a note at the top, the first two root keys swapped.
    std::vector<std::string> lines;
    {
        std::istringstream in(config_text());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    ASSERT_NE(lines[0].find(" = "), std::string::npos) << lines[0];
    ASSERT_NE(lines[1].find(" = "), std::string::npos) << lines[1];
    std::swap(lines[0], lines[1]);
    std::string edited = "# note: my gateway\n";
    for (const auto& line : lines) edited += line + "\n";
    {
        std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << edited;
    }
    const auto stamp = stamp_of(config_file());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServeProcess serve({});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(port)));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
    EXPECT_EQ(config_text(), edited);
    EXPECT_EQ(stamp_of(config_file()), stamp);
}

// A start on a full disk works when nothing needs writing. Inside a user and mount namespace
// the configuration folder is a small file system of its own, filled up before the start.
TEST_F(CliServeStart, AStartOnAFullDiskWorksWhenNothingNeedsWriting) {
    if (!std::getenv("VORN_CLI_FULL_DISK")) {
        core::process::RunOptions probe;
        probe.timeout = std::chrono::seconds(10);
        auto can = core::process::run({"unshare", "--user", "--map-root-user", "--mount", "true"}, probe);
        if (!can || can->exit_code != 0) GTEST_SKIP() << "no user and mount namespaces here";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        core::process::RunOptions options;
        options.env = {{"VORN_CLI_FULL_DISK", "1"}};
        options.timeout = std::chrono::seconds(180);
        auto r = core::process::run({"unshare", "--user", "--map-root-user", "--mount", self,
                                     "--gtest_filter=CliServeStart.AStartOnAFullDiskWorksWhenNothingNeedsWriting",
                                     "--gtest_brief=1"},
                                    options);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->exit_code, 0) << r->out.bytes() << r->err.bytes();
        return;
    }
    ASSERT_TRUE(std::filesystem::create_directories(config_dir()));
    ASSERT_EQ(::mount("tmpfs", config_dir().c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << std::strerror(errno);
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    {
        ServeProcess first({"--port", std::to_string(port)});
        ASSERT_TRUE(wait_healthy(origin));
        first.signal(SIGINT);
        EXPECT_EQ(first.finish().status, 0);
    }
    const std::string before = config_text();
    const auto stamp = stamp_of(config_file());
    {
        std::ofstream fill(config_dir() / "fill", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    // The disk is full: even a small write fails now.
    {
        std::ofstream probe(config_dir() / "probe", std::ios::binary);
        probe << std::string(8192, 'y') << std::flush;
        EXPECT_FALSE(probe.good());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServeProcess again({"--port", std::to_string(port)});
    const bool healthy = wait_healthy(origin);
    if (healthy) again.signal(SIGINT);
    CliRun r = again.finish();
    EXPECT_TRUE(healthy) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VORN gateway listening on " + origin + "\n");
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(stamp_of(config_file()), stamp);
    ::umount2(config_dir().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vorn::test
