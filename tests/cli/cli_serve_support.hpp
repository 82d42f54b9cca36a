#pragma once
// `vorn-cli serve` in the background of a test: a free loopback port, the process found and
// signalled through /proc, and a fixture with an HTTP client to talk to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "cli_binary.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/process/pid.hpp"
#include "core/runtime.hpp"
#include "routing/settings/config_file.hpp"
#include "support/fake_upstream.hpp"
#include "support/free_port.hpp"

namespace vorn::test {


// A listening TCP socket on a loopback address; port 0 picks a free one.
class Listener {
public:
    explicit Listener(bool ipv6 = false, std::uint16_t port = 0) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int rc;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0 || ::listen(fd_, 4) != 0) {
            close();
            return;
        }
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The vorn-cli process that this test process started (found through /proc).
inline std::optional<pid_t> find_cli_child() {
    std::error_code ec;
    auto binary = std::filesystem::canonical(cli_binary(), ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the listing and the read has no stat left to read.
        auto read = core::fs::read_file(entry.path() / "stat");
        if (!read) continue;
        const std::string& text = *read;
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        auto exe = core::process::exe_path(pid);
        if (exe && *exe == binary) return pid;
    }
    return std::nullopt;
}

// `vorn-cli serve …` running on a thread of the test.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args, EnvChanges env = {}) {
        args.insert(args.begin(), "serve");
        thread_ = std::thread([this, args, env] { result_ = run_cli(args, env, std::chrono::seconds(60)); });
    }
    ~ServeProcess() {
        if (thread_.joinable()) {
            if (auto pid = find_cli_child()) ::kill(*pid, SIGKILL);
            thread_.join();
        }
    }

    void signal(int sig) {
        std::optional<pid_t> pid;
        for (int i = 0; i < 200 && !pid; ++i) {
            pid = find_cli_child();
            if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(pid) << "the serve process was not found";
        ::kill(*pid, sig);
    }

    CliRun finish() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    CliRun result_;
};

class CliServeTest : public CliTest {
protected:
    CliServeTest() : runtime_(2), client_(std::make_unique<core::http::Client>(runtime_)) { runtime_.start(); }
    ~CliServeTest() override {
        client_.reset();
        runtime_.stop();
        runtime_.join();
    }

    core::http::ClientResult<core::http::ClientResponse> fetch(
        std::string method, std::string url, std::string body = {},
        std::vector<std::pair<std::string, std::string>> headers = {}) {
        core::http::ClientRequest req;
        req.method = std::move(method);
        req.url = std::move(url);
        req.body = std::move(body);
        if (!req.body.empty()) req.headers.add("content-type", "application/json");
        for (auto& [name, value] : headers) req.headers.add(std::move(name), std::move(value));
        req.timeouts.connect = std::chrono::milliseconds(500);
        req.timeouts.total = std::chrono::seconds(20);
        return runtime_.block_on(client_->fetch(std::move(req)));
    }

    // Polls `path` until it answers 200, at most 30 s (a loaded machine starts the
    // sanitizer-built program slowly).
    bool wait_healthy(const std::string& origin, const std::string& path = "/health") {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto r = fetch("GET", origin + path);
            if (r && r->status() == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // A provider on `upstream` set up by `init`; the upstream answers every chat request.
    void init_provider_on(FakeUpstream& upstream) {
        upstream.push(ScriptedResponse::json(
                          200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                               R"("message":{"role":"assistant","content":"在"},"finish_reason":"stop"}],)"
                               R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})")
                          .repeating());
        ASSERT_EQ(
            run_cli({"init", "--base-url", upstream.origin() + "/v1", "--api-key", "sk-upstream", "--model", "m"}).status,
            0);
    }

    // Edits the stored settings (creating them first).
    void edit_config(const std::function<void(routing::AppConfig&)>& change) {
        ASSERT_EQ(run_cli({"status"}).status, 0);
        auto paths = vorn::core::os::config_paths_in(config_dir());
        auto loaded = routing::settings::load_config(paths.config_file);
        ASSERT_TRUE(loaded) << loaded.error().chain();
        change(loaded->config);
        ASSERT_TRUE(routing::settings::save_config(paths, loaded->config));
    }

    core::Runtime runtime_;
    std::unique_ptr<core::http::Client> client_;
};

}  // namespace vorn::test
