// The fake upstream as a program: scripted by a scenario file, logging requests as JSON lines.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/parse.hpp"
#include "http_test_util.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
namespace json = vorn::core::json;

// Runs the fake-upstream binary as a child process and checks it over real HTTP. The class forks
// and executes the program with a scenario and a log path, takes the port from the first line the
// child prints, and ends the child with SIGTERM. The test writes the scenario, sends four requests
// and stops the child before it opens the log; stop() waits for the exit, so nothing is still
// being written when the lines are counted. A port of 0 means that no port line arrived, whether
// the pipe, the fork or the exec failed.
class FakeUpstreamProgram {
public:
    FakeUpstreamProgram(const std::string& program, const fs::path& scenario, const fs::path& log) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // In the child, stdout becomes the write end of the pipe. When execl fails it returns, and
        // _exit ends the copy at once without running the test process's exit handlers or flushing
        // its buffers a second time.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(program.c_str(), program.c_str(), "--scenario", scenario.c_str(), "--log", log.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end by now, so a child that dies before printing
        // gives end of file here; with that end still open, this loop would wait for ever.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        port_ = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(line));
    }
    ~FakeUpstreamProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_status_ = status;
        }
    }
    std::uint16_t port() const { return port_; }
    // Stops the program; true when it ended on its own after SIGTERM with status 0.
    bool stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child has been reaped, so its pid may be reused; clearing it keeps the destructor
        // from signalling a stranger.
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int exit_status_ = 0;
};

TEST_F(HttpTest, TheFakeUpstreamProgramFollowsItsScenarioAndLogsRequests) {
    const char* bin = std::getenv("VORN_TEST_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "VORN_TEST_BINARY_DIR is not set (run through ctest)";
    const std::string program = std::string(bin) + "/fake-upstream";
    ASSERT_TRUE(fs::exists(program));
    char dir_template[] = "/tmp/vorn-fake-upstream-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const fs::path scenario = dir / "scenario.json";
    const fs::path log = dir / "requests.jsonl";
    // The temporary stream closes at the end of this statement, so the scenario is on disk before
    // the program starts. The chat request comes first although its entry is second: entries are
    // picked by path, not just by position.
    std::ofstream(scenario) << R"({"responses": [
        {"path": "/v1/models", "json": {"data": [{"id": "m1"}]}, "headers": {"x-up": "1"}},
        {"path": "/v1/chat/completions", "sse": [{"data": {"n": 1}}, {"delay_ms": 20, "raw": "data: [DONE]\n\n"}]},
        {"status": 429, "body": "slow down", "repeat": true}
    ]})";

    {
        FakeUpstreamProgram up(program, scenario, log);
        ASSERT_NE(up.port(), 0);
        const std::string origin = "http://127.0.0.1:" + std::to_string(up.port());
        http::ClientRequest req;
        req.method = "POST";
        req.url = origin + "/v1/chat/completions?x=1";
        req.headers.add("authorization", "Bearer t");
        req.body = R"({"stream":true})";
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error().message;
        // The object under "data" is framed as an event and written compactly, while the "raw"
        // text goes out as it stands with its own blank line.
        EXPECT_EQ(res->body, "data: {\"n\":1}\n\ndata: [DONE]\n\n");

        http::ClientRequest models;
        models.url = origin + "/v1/models";
        res = fetch(models);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, R"({"data":[{"id":"m1"}]})");
        EXPECT_EQ(res->head.headers.get_or("x-up", ""), "1");
        EXPECT_EQ(res->head.headers.get_or("content-type", ""), "application/json");

        for (int i = 0; i < 2; ++i) {
            res = fetch(models);  // the first script is used up; the repeating one answers
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status(), 429);
        }
        EXPECT_TRUE(up.stop());
    }

    std::ifstream in(log);
    std::vector<json::Value> lines;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse_value(line);
        ASSERT_TRUE(v) << line;
        lines.push_back(std::move(*v));
    }
    // One chat request, one answered models request and two that got 429 make four lines, in the
    // order they were sent.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].find("method")->as_string(), "POST");
    EXPECT_EQ(lines[0].find("target")->as_string(), "/v1/chat/completions?x=1");
    EXPECT_EQ(lines[0].find("path")->as_string(), "/v1/chat/completions");
    EXPECT_EQ(lines[0].find("body")->as_string(), R"({"stream":true})");
    bool saw_auth = false;
    for (const auto& pair : lines[0].find("headers")->as_array())
        if (pair.as_array()[0].as_string() == "authorization") saw_auth = pair.as_array()[1].as_string() == "Bearer t";
    EXPECT_TRUE(saw_auth);
    EXPECT_EQ(lines[3].find("path")->as_string(), "/v1/models");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::test
