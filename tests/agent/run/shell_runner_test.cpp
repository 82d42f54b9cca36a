// The command runner with real bash, and the model request against the fake upstream.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/model/model_request.hpp"
#include "core/fs/files.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/model/step_sink.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "core/text/utf8.hpp"
#include "agent/agent_test_support.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
namespace json = vorn::core::json;
using vorn::test::agent::chunk;
using std::chrono::milliseconds;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;

// ---- runner ----

struct RunCase {
    const char* name;
    std::string command;
    milliseconds timeout;
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool timed_out;
};

class Runner : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runner, Outcome) {
    vorn::test::TempHome home;
    const auto& c = GetParam();
    CommandOutcome out = run_shell_command(home.path() / "work", c.command, c.timeout, 12000, nullptr);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.timed_out, c.timed_out);
    EXPECT_FALSE(out.truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Runner,
    ::testing::Values(
        RunCase{"OutThenErr", "printf a; printf b >&2", milliseconds(10000), "a\nb", 0, false},
        RunCase{"OutEndsWithLineFeed", "printf 'a\\n'; printf b >&2", milliseconds(10000), "a\nb", 0, false},
        RunCase{"OnlyErr", "printf oops >&2; exit 3", milliseconds(10000), "oops", 3, false},
        RunCase{"InvalidUtf8", "printf 'x\\377y'", milliseconds(10000), "x\xEF\xBF\xBDy", 0, false},
        RunCase{"StdinIsEmpty", "cat; echo rc=$?", milliseconds(10000), "rc=0\n", 0, false},
        RunCase{"TimeOut", "sleep 5", milliseconds(1000), "命令超过 1 秒，已停下。", std::nullopt, true},
        RunCase{"TimeOutKeepsOutput", "echo partial; sleep 5", milliseconds(1000), "partial\n", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerStop, StopFlagEndsTheCommand) {
    vorn::test::TempHome home;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(300));
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    CommandOutcome out = run_shell_command(home.path(), "sleep 20", milliseconds(30000), 12000, &stop);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out.output, "已按停止请求中断命令。");
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, std::nullopt);

    std::atomic<bool> already{true};
    CommandOutcome at_once = run_shell_command(home.path(), "sleep 20", milliseconds(30000), 12000, &already);
    EXPECT_EQ(at_once.output, "已按停止请求中断命令。");
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Reaped between the two looks: the stat file is gone or can no longer be read.
    auto read = vorn::core::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return true;
    const std::string& content = *read;
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST(RunnerGroup, TimeOutKillsWhatTheCommandLeftBehind) {
    vorn::test::TempHome home;
    CommandOutcome out = run_shell_command(home.path(), "sleep 100 & echo $! > pid", milliseconds(1000), 12000, nullptr);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, std::nullopt);
    std::ifstream in(home.path() / "pid");
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = process_gone(pid);
        if (!gone) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(gone) << pid;
}

TEST(RunnerSession, NoControllingTerminal) {
    vorn::test::TempHome home;
    CommandOutcome sid = run_shell_command(home.path(), "ps -o sid= -p $$", milliseconds(10000), 12000, nullptr);
    ASSERT_EQ(sid.exit_code, 0) << sid.output;
    EXPECT_NE(std::stol(sid.output), static_cast<long>(::getsid(0)));
    auto start = std::chrono::steady_clock::now();
    CommandOutcome tty = run_shell_command(home.path(), "cat /dev/tty", milliseconds(20000), 12000, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(tty.timed_out);
    ASSERT_TRUE(tty.exit_code);
    EXPECT_NE(*tty.exit_code, 0);
}

TEST(RunnerCapture, HugeOutputIsCutFromItsParts) {
    vorn::test::TempHome home;
    CommandOutcome out = run_shell_command(home.path(), "head -c 50000000 /dev/zero | tr '\\0' a", milliseconds(60000),
                                           12000, nullptr);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.truncated);
    const std::string marker = "\n\n…[omitted ~49988280 chars / ~1 lines]…\n";
    auto at = out.output.find(marker);
    ASSERT_NE(at, std::string::npos) << out.output.substr(7800, 300);
    EXPECT_EQ(out.output.substr(0, at), std::string(7813, 'a'));
    EXPECT_TRUE(out.output.ends_with("\n\n" + std::string(3907, 'a')));
    EXPECT_EQ(out.output.find_last_not_of('a'), out.output.size() - 3908);
}

TEST(RunnerFolder, MissingWorkingFolderIsCreated) {
    vorn::test::TempHome home;
    const stdfs::path dir = home.path() / "a" / "b";
    CommandOutcome out = run_shell_command(dir, "pwd", milliseconds(10000), 12000, nullptr);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, stdfs::canonical(dir).string() + "\n");
    std::ofstream(home.path() / "file") << "x";
    CommandOutcome bad = run_shell_command(home.path() / "file" / "sub", "pwd", milliseconds(10000), 12000, nullptr);
    EXPECT_TRUE(bad.output.starts_with("无法创建工作目录：")) << bad.output;
    EXPECT_EQ(bad.exit_code, std::nullopt);
}

// ---- model request ----

std::string whole(std::string_view text) {
    json::Value v = json::parse(R"({"choices":[{"message":{"content":""}}]})").value();
    v.pointer("/choices/0/message")->set("content", json::Value(text));
    return json::write(v);
}

class ModelRequest : public ::testing::Test {
protected:
    ModelRequest() : runtime(2) {
        runtime.start();
        client = std::make_unique<vorn::core::http::Client>(runtime);
    }
    ~ModelRequest() override {
        client.reset();
        upstream.reset();
        runtime.stop();
        runtime.join();
    }
    vorn::core::Result<std::string> reply(std::string base = "", const std::atomic<bool>* stop = nullptr) {
        ModelConnection c{base.empty() ? upstream->origin() : base, "tok-1", "m1"};
        json::Array messages{json::parse(R"({"role":"user","content":"hi"})").value()};
        return runtime.block_on(request_model_reply(*client, c, messages, false, sink, stop));
    }
    std::vector<std::string> texts(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& e : sink.events())
            if (e.kind == kind) out.push_back(e.text);
        return out;
    }

    vorn::core::Runtime runtime;
    std::unique_ptr<FakeUpstream> upstream = std::make_unique<FakeUpstream>();
    std::unique_ptr<vorn::core::http::Client> client;
    RecordingStepSink sink;
};

TEST_F(ModelRequest, HeadersBodyAndPhases) {
    upstream->push(ScriptedResponse::sse({{milliseconds(0), chunk("Hel")}, {milliseconds(0), chunk("lo")},
                                          {milliseconds(0), "data:  [DONE] \n\n" + chunk(" never")}}));
    auto r = reply(upstream->origin() + "//");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "Hello");
    auto req = upstream->last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "/v1/chat/completions");
    EXPECT_EQ(req->headers.get_or("authorization", ""), "Bearer tok-1");
    EXPECT_EQ(req->headers.get_or("x-vorn-client", ""), "me");
    EXPECT_EQ(req->headers.get_or("x-vorn-skip-workspace-rules", ""), "1");
    json::Value body = json::parse(req->body).value();
    ASSERT_TRUE(body.is_object());
    std::vector<std::string> keys;
    for (const auto& m : body.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "max_tokens"}));
    EXPECT_EQ(body.find("model")->as_string(), "m1");
    EXPECT_EQ(body.find("stream")->as_bool(), true);
    EXPECT_EQ(body.find("max_tokens")->as_u64(), 8192u);
    EXPECT_EQ(json::write(*body.find("messages")), R"([{"role":"user","content":"hi"}])");
    EXPECT_EQ(texts("thinking"), (std::vector<std::string>{"Sending your message to the model",
                                                           "Waiting for the model to respond",
                                                           "The model is writing its answer"}));
    EXPECT_EQ(texts("delta"), (std::vector<std::string>{"Hel", "Hello"}));
    EXPECT_EQ(upstream->request_count(), 1u);
}

TEST_F(ModelRequest, SplitLinesAndCharactersReadAlike) {
    const std::string stream = chunk("你好") + "data: [DONE]\n\n";
    std::string crlf;
    for (char c : stream) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::size_t cut = stream.find("好") + 1;  // inside the character's bytes
    upstream->push(ScriptedResponse::sse({{milliseconds(0), stream.substr(0, cut)},
                                          {milliseconds(20), stream.substr(cut)}}));
    upstream->push(ScriptedResponse::sse({{milliseconds(0), crlf}}));
    EXPECT_EQ(reply().value(), "你好");
    EXPECT_EQ(reply().value(), "你好");
}

TEST_F(ModelRequest, ErrorStatusThenFailingFallback) {
    upstream->push(ScriptedResponse::text(500, std::string(1000, 'e')));
    upstream->push(ScriptedResponse::text(502, "bad gateway"));
    auto r = reply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "模型返回 500：" + std::string(280, 'e') + "（回退亦失败：模型返回 502：bad gateway）");
    EXPECT_EQ(texts("thinking").back(), "Streaming unavailable, using a single response");
    auto second = upstream->requests().at(1);
    EXPECT_EQ(json::parse(second.body).value().find("stream")->as_bool(), false);
}

TEST_F(ModelRequest, FallbacksGiveText) {
    // An error status, then a single answer whose text is in reasoning_content.
    upstream->push(ScriptedResponse::text(503, "busy"));
    upstream->push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"","reasoning_content":"rc"}}]})"));
    EXPECT_EQ(reply().value(), "rc");
    // Only reasoning streamed, the single request failing: the reasoning is the reply.
    upstream->push(ScriptedResponse::sse(
        {{milliseconds(0), R"(data: {"choices":[{"delta":{"reasoning_content":"thought"}}]})" "\n\ndata: [DONE]\n\n"}}));
    upstream->push(ScriptedResponse::text(500, "no"));
    EXPECT_EQ(reply().value(), "thought");
    // Single answers without text and not JSON.
    upstream->push(ScriptedResponse::sse({{milliseconds(0), "data: [DONE]\n\n"}}));
    upstream->push(ScriptedResponse::json(200, R"({"choices":[]})"));
    EXPECT_EQ(reply().error().message, R"(模型没有返回文本：{"choices":[]})");
    upstream->push(ScriptedResponse::text(500, "x"));
    upstream->push(ScriptedResponse::text(200, "not json"));
    EXPECT_TRUE(reply().error().message.find("（回退亦失败：模型响应不是 JSON：") != std::string::npos);
    upstream->push(ScriptedResponse::json(500, "x"));
    upstream->push(ScriptedResponse::json(200, whole("fine")));
    EXPECT_EQ(reply().value(), "fine");
}

TEST_F(ModelRequest, StopWhileTheHeadIsPending) {
    upstream->push(ScriptedResponse::hang());
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        upstream->wait_for_requests(1, milliseconds(5000));
        std::this_thread::sleep_for(milliseconds(100));
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto r = reply("", &stop);
    auto took = std::chrono::steady_clock::now() - start;
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "me_stopped");
    EXPECT_LT(took, std::chrono::seconds(3));
    for (int i = 0; i < 100 && upstream->abandoned() == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(upstream->abandoned(), 1u);
    std::atomic<bool> already{true};
    EXPECT_EQ(reply("", &already).error().message, "me_stopped");
}

TEST_F(ModelRequest, RefusedConnection) {
    const std::string dead = upstream->origin();
    upstream->stop();
    auto r = reply(dead);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("模型请求失败：")) << r.error().message;
}

TEST(StoppedStream, KeepsTheAnswerSoFar) {
    EXPECT_EQ(finish_stopped_stream("  <think>x</think>part ").value(), "part");
    EXPECT_EQ(finish_stopped_stream(" ").error().message, "me_stopped");
    EXPECT_EQ(chat_completions_url("http://h:1//"), "http://h:1/v1/chat/completions");
}

}  // namespace
