// Start-up of the real program under Xvfb: the first start presents `main`, later starts
// bring it forward and end, a stranger holding the lock, a runtime that cannot be made, the
// web interface and the gateway started from the configuration and stopped with the program.

#include <gtest/gtest.h>

#include "commands/gateway_lock.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/json/write.hpp"
#include "desktop/desktop_session.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/stores/client_key_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both texts are searched for in the program's log byte for byte, so they have to change together
// with the messages there.
constexpr std::string_view already_running = "已有 VORN 实例在运行，已请求其显示主窗口，本进程退出";
constexpr std::string_view unguarded = "单实例控制口被占用且无 VORN 应答，跳过单实例保护继续启动";

std::size_t count_of(const std::string& text, std::string_view what) {
    // Counts matches that do not overlap, going on behind each one. `what` must not be empty, or
    // the search would stay at one place for ever.
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The configuration the program finds: the defaults with `edit` applied.
void write_config(const fs::path& dir, const std::function<void(routing::AppConfig&)>& edit) {
    // Starting from the defaults lets a test name just the fields it depends on. The edit runs
    // before anything is saved, so it can also read generated values out of the configuration.
    routing::AppConfig cfg = routing::AppConfig::defaults();
    edit(cfg);
    fs::create_directories(dir);
    ASSERT_TRUE(routing::settings::save_config(vorn::core::os::config_paths_in(dir), cfg).has_value());
}

// One HTTP/1.1 exchange with 127.0.0.1:`port` (the connection closed after it): the raw answer,
// empty when nothing accepted the connection.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& path,
                     const std::string& headers = {}, const std::string& body = {}) {
    // `headers` is put in as it stands, so each line in it has to end with CRLF. Content-Length is
    // sent for an empty body too, as 0.
    return raw_http_exchange("127.0.0.1", port,
                             method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Tries to listen on the port on the loopback address and closes the socket again before
// answering. SO_REUSEADDR keeps connections left in TIME_WAIT by a stopped server from making the
// port look taken, while a live listener still makes the bind fail.
bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Gives each test a desktop session of its own to start programs in, or skips the test where such
// a session cannot be had.
class DesktopStartup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session_.ready()) GTEST_SKIP() << session_.skip_reason();
    }
    std::string only_main() { return session_.main_window(); }
    bool active(const std::string& id) {
        // The focus follows a window's appearance with some delay, so it is polled. Only the first
        // line of xdotool's output is compared, without its newline.
        return DesktopSession::wait_until(
            [&] {
                std::string now = session_.x({"xdotool", "getactivewindow"});
                return now.substr(0, now.find('\n')) == id;
            },
            10s);
    }
    DesktopSession session_;
};

TEST_F(DesktopStartup, LaterStartsBringTheFirstForwardAndEnd) {
    ProgramRun first = session_.start_vorn();
    std::string id = only_main();
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(first.err);
    EXPECT_TRUE(active(id));
    // Unlike the mascot's overlay, the main window has to appear in the taskbar.
    EXPECT_EQ(session_.x({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);

    // The number of "already running" messages grows with each round: one after the second start,
    // two after the third, hence start - 1.
    for (int start = 2; start <= 3; ++start) {
        // With the window minimised first, being visible and active afterwards can be credited to
        // the later start.
        session_.x({"xdotool", "windowminimize", "--sync", id});
        ASSERT_TRUE(DesktopSession::wait_until([&] { return session_.windows_named("ORVEL").empty(); }, 10s));
        ProgramRun later = session_.start_vorn();
        EXPECT_EQ(session_.wait_exit(later, 20s), std::optional<int>(0)) << DesktopSession::read_file(later.err);
        // The same id means that the first program's window came back and no second one was
        // opened.
        EXPECT_EQ(only_main(), id) << "start " << start;
        EXPECT_TRUE(active(id)) << "start " << start;
        EXPECT_EQ(count_of(session_.log_text(), already_running), static_cast<std::size_t>(start - 1));
    }
    session_.screenshot("startup-brought-forward");
    EXPECT_EQ(session_.stop(first), 0);
    // The lock's holder answered both later starts, so neither went on without the guard.
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 0u);

    // The lock is free again: a new start is the holder (no warning).
    ProgramRun next = session_.start_vorn();
    ASSERT_FALSE(only_main().empty());
    EXPECT_EQ(session_.stop(next), 0);
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 0u);
}

// flock holds the lock file but does not speak the program's protocol. The start therefore finds
// the lock taken, gets no answer, warns once and opens its window all the same.
TEST_F(DesktopStartup, AStrangerHoldingTheLockLeavesItUnguarded) {
    fs::path folder = session_.runtime_dir() / "vorn";
    fs::create_directories(folder);
    ProgramRun stranger = session_.start_program({"flock", (folder / "instance.lock").string(), "sleep", "60"});
    ASSERT_TRUE(DesktopSession::wait_until([&] { return fs::exists(folder / "instance.lock"); }, 5s));
    // The file exists a moment before flock has locked it, so seeing the file is not enough.
    std::this_thread::sleep_for(200ms);
    ProgramRun run = session_.start_vorn();
    std::string id = only_main();
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    EXPECT_TRUE(active(id));
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 1u);
    EXPECT_EQ(session_.stop(run), 0) << DesktopSession::read_file(run.err).substr(0, 4000);
    session_.stop(stranger);
}

// A first program that holds the folder's gateway and answers nothing (stopped): a second
// start goes on unguarded, finds the folder's gateway taken and says so; it starts no gateway
// of its own, neither in process on the fallback port nor in the background.
TEST_F(DesktopStartup, ASecondStartBesideAHungFirstStartsNoSecondGateway) {
    // Two ports of the test's own: one for the first gateway, and one that a second gateway would
    // fall back to and that has to stay unused.
    const std::uint16_t port = free_port();
    const std::uint16_t fallback = free_port();
    write_config(session_.config_dir(), [&](routing::AppConfig& c) {
        c.port = port;
        c.autostart_gateway = true;
        c.port_fallback_enabled = true;
        c.port_fallback_ports = {fallback};
    });
    ProgramRun first = session_.start_vorn();
    ASSERT_FALSE(only_main().empty()) << DesktopSession::read_file(first.err);
    // The gateway has to answer before its record is read, because the window may appear earlier.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return !exchange(port, "GET", "/health").empty(); }, 30s))
        << DesktopSession::read_file(first.err);
    // Kept word for word; the same text at the end shows that the second start did not overwrite
    // the record.
    const std::string holder = DesktopSession::read_file(session_.config_dir() / "gateway.lock");
    auto record = commands::read_gateway_record(session_.config_dir());
    ASSERT_TRUE(record.has_value()) << holder;
    EXPECT_EQ(record->url(), "http://127.0.0.1:" + std::to_string(port));
    // The gateway runs inside the first program, so stopping that process stops the gateway as
    // well.
    EXPECT_EQ(record->pid, first.pid);

    // A stopped process keeps its locks and its listening socket but answers nothing, which is the
    // hung state wanted here.
    ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
    ProgramRun second = session_.start_vorn();
    // The message has to name the first gateway's address, so the second start must have read it
    // from the folder's record.
    const std::string refusal = "此配置目录已有 VORN 网关在运行：http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return session_.log_text().find(refusal) != std::string::npos; }, 60s))
        << session_.log_text() << DesktopSession::read_file(second.err);
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 1u);
    // Its start-up has finished with the refusal: still no second gateway.
    std::this_thread::sleep_for(2s);
    // Nothing listens on the fallback port, so no gateway was started in process; the next check
    // looks for the trace of one in the background.
    EXPECT_TRUE(port_free(fallback));
    EXPECT_FALSE(fs::exists(session_.config_dir() / "gateway.pid"));
    EXPECT_EQ(DesktopSession::read_file(session_.config_dir() / "gateway.lock"), holder);

    EXPECT_EQ(session_.stop(second), 0) << DesktopSession::read_file(second.err).substr(0, 4000);
    // The first program has to run again before it is asked to stop, since a stopped process
    // cannot carry out an orderly exit.
    ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
    EXPECT_EQ(session_.stop(first), 0);
    // Both logs are whole once both have ended: one gateway was started, the first's.
    EXPECT_EQ(count_of(session_.log_text(), "VORN gateway started"), 1u) << session_.log_text();
}

TEST_F(DesktopStartup, ARuntimeThatCannotBeMadeEndsWith101) {
    // A path below a regular file cannot be created whatever the user's rights, so this fails for
    // root as well, where a read-only folder might not.
    fs::path file = session_.root() / "plain-file";
    std::ofstream(file) << "x";
    ProgramRun run = session_.start_vorn({{"VORN_CONFIG_DIR", (file / "config").string()}});
    EXPECT_EQ(session_.wait_exit(run, 20s), std::optional<int>(101));
    EXPECT_TRUE(DesktopSession::read_file(run.err).starts_with("failed to initialize VORN runtime"))
        << DesktopSession::read_file(run.err);
    // The failure comes before any window is shown.
    EXPECT_TRUE(session_.windows_named("ORVEL").empty());
}

TEST_F(DesktopStartup, TheConfiguredWebInterfaceStopsWithTheProgram) {
    const std::uint16_t web = free_port();
    write_config(session_.config_dir(), [&](routing::AppConfig& c) {
        // A free port for the gateway too, so that the default port, perhaps in use on this
        // machine, plays no part.
        c.port = free_port();
        c.webui_enabled = true;
        c.webui_port = web;
    });
    ProgramRun run = session_.start_vorn();
    ASSERT_FALSE(only_main().empty()) << DesktopSession::read_file(run.err);
    std::string health;
    DesktopSession::wait_until(
        [&] {
            // Until the server listens, the exchange is empty and so is the body, which keeps the
            // wait going.
            health = raw_http_body(exchange(web, "GET", "/api/health"));
            return !health.empty();
        },
        30s);
    EXPECT_EQ(health, R"({"ok":true,"service":"VORN WebUI"})");

    EXPECT_EQ(session_.stop(run), 0) << DesktopSession::read_file(run.err);
    // The message shows an orderly stop; the free port after it shows that the listener is really
    // gone.
    EXPECT_EQ(count_of(session_.log_text(), "WebUI 已随进程退出停止"), 1u);
    EXPECT_TRUE(port_free(web));
}

// Follows one request from the client through the autostarted gateway to a fake upstream, and then
// checks that the client key's count has reached the disk once the program has ended.
TEST_F(DesktopStartup, TheAutostartedGatewayCountsARequestUntilTheExit) {
    FakeUpstream upstream;
    // Just one answer is scripted, since a single request is expected to arrive.
    upstream.push(ScriptedResponse::json(
        200, R"({"id":"c1","object":"chat.completion","created":1,"model":"up-model","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
    const std::uint16_t port = free_port();
    std::string client_key;
    write_config(session_.config_dir(), [&](routing::AppConfig& c) {
        c.port = port;
        c.autostart_gateway = true;
        routing::ProviderConfig p;
        p.id = "p1";
        p.name = "Upstream";
        p.provider = "custom";
        p.base_url = upstream.origin() + "/v1";
        p.api_key = "sk-desktop-upstream-0123456789";
        p.model_name = "up-model";
        p.enabled = true;
        c.providers = {p};
        c.active_provider_id = "p1";
        // The key comes with the default configuration and is copied out here, because the request
        // has to present it and the stored count is looked up by it.
        client_key = c.gateway_client_api_key;
    });
    ASSERT_FALSE(client_key.empty());
    ProgramRun run = session_.start_vorn();
    ASSERT_FALSE(only_main().empty()) << DesktopSession::read_file(run.err);
    // The start-up task starts the gateway; nothing else does.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return !exchange(port, "GET", "/health").empty(); }, 30s))
        << DesktopSession::read_file(run.err);
    std::string answer = exchange(port, "POST", "/v1/chat/completions",
                                  "Authorization: Bearer " + client_key + "\r\nContent-Type: application/json\r\n",
                                  R"({"model":"up-model","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(raw_http_body(answer).find("hello"), std::string::npos) << answer;
    // The health probes stayed in the gateway, and the one chat request was passed on once,
    // without a repeat.
    EXPECT_EQ(upstream.request_count(), 1u);

    EXPECT_EQ(session_.stop(run), 0) << DesktopSession::read_file(run.err);
    // Read after the exit, so a count that the program writes as late as its shutdown is included.
    auto keys = routing::load_client_keys(session_.config_dir());
    // Stays 0 when the key is not in the file, so a missing entry fails the check just as an
    // uncounted request does.
    std::uint64_t counted = 0;
    for (const auto& k : keys.keys)
        if (k.key == client_key) counted = k.usage.request_count;
    EXPECT_EQ(counted, 1u) << DesktopSession::read_file(session_.config_dir() / "client-keys.json");

    // The lock went with the program: the next start holds it (no warning).
    ProgramRun next = session_.start_vorn();
    ASSERT_FALSE(only_main().empty()) << DesktopSession::read_file(next.err);
    EXPECT_EQ(session_.stop(next), 0);
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 0u);
}

}  // namespace
}  // namespace vorn::test
