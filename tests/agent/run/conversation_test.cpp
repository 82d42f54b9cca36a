// The agent's commands driven through the command table, from a configuration whose port is
// free (no gateway yet) and whose provider is the fake upstream.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "agent/agent_test_support.hpp"
#include "agent/run/conversation.hpp"
#include "app/all_commands.hpp"
#include "commands/command_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "support/fake_upstream.hpp"
#include "support/own_sleep.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = vorn::core::json;
using namespace vorn::test::agent;
using std::chrono::milliseconds;
using vorn::test::CommandFixture;
using vorn::test::FakeUpstream;
using vorn::test::RecordingHost;
using vorn::test::ScriptedResponse;

class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        port = vorn::test::free_port();
        f = std::make_unique<CommandFixture>([this](vorn::routing::AppConfig& cfg) {
            cfg.port = port;
            vorn::test::agent::use_upstream(cfg, upstream);
        });
        f->registry = vorn::app::all_commands(agent);
    }
    void TearDown() override { f.reset(); }

    json::Value status(const std::string& name, const std::string& args, std::shared_ptr<vorn::commands::AppHost> host = nullptr) {
        auto out = f->invoke(name, args, std::move(host));
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error());
        return out ? *out : json::Value();
    }
    const json::Value& last_message(const json::Value& s) { return s.find("messages")->as_array().back(); }
    stdfs::path work_dir() const { return f->home.config_dir() / "projects" / "default"; }

    // Starts a command on the runtime without waiting; the outcome arrives in `done`.
    void start(const std::string& name, const std::string& args, std::function<void(vorn::commands::CommandOutcome)> done,
               std::shared_ptr<vorn::commands::AppHost> host = nullptr) {
        vorn::commands::CommandCall call{f->app, std::move(host)};
        ASSERT_TRUE(vorn::commands::start_command(f->registry, std::move(call), name, json::parse(args).value(),
                                                  std::move(done)));
    }

    FakeUpstream upstream;
    std::uint16_t port = 0;
    std::shared_ptr<vorn::agent::AgentInstance> agent = std::make_shared<vorn::agent::AgentInstance>();
    std::unique_ptr<CommandFixture> f;
};

TEST_F(AgentCommands, FirstMessageStartsTheGatewayAndRunsARead) {
    stdfs::create_directories(work_dir());
    std::ofstream(work_dir() / "a.txt") << "x";
    upstream.push(streamed(fence("ls")));
    upstream.push(streamed("这里有 a.txt"));
    auto host = std::make_shared<RecordingHost>(f->app);
    json::Value s = status("me_send", R"({"message":"列出文件","lang":"zh"})", host);
    EXPECT_TRUE(vorn::gateway::gateway_server_running(f->app.gateway));
    const json::Value& last = last_message(s);
    EXPECT_EQ(last.find("role")->as_string(), "assistant");
    EXPECT_EQ(last.find("content")->as_string(), "这里有 a.txt");
    ASSERT_EQ(last.find("steps")->as_array().size(), 1u);
    EXPECT_EQ(last.find("steps")->as_array()[0].find("command")->as_string(), "ls");
    EXPECT_EQ(last.find("steps")->as_array()[0].find("exit_code")->as_i64(), 0);

    std::vector<json::Value> events;
    for (const auto& [name, payload] : host->events) {
        EXPECT_EQ(name, "vorn://me-step");
        json::Value e = json::parse(payload).value();
        EXPECT_EQ(e.as_object().size(), 6u) << payload;
        events.push_back(std::move(e));
    }
    std::vector<std::string> kinds_texts;
    for (const auto& e : events) {
        const std::string kind = e.find("kind")->as_string();
        kinds_texts.push_back(kind == "thinking" ? e.find("text")->as_string() : kind == "delta" ? "delta" : kind + ":" + e.find("command")->as_string());
    }
    ASSERT_GE(kinds_texts.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(kinds_texts.begin(), kinds_texts.begin() + 6),
              (std::vector<std::string>{"我去接通网关", "我在想", "正在给模型发消息", "等待模型开始回应", "模型正在生成回答", "delta"}));
    auto running = std::find(kinds_texts.begin(), kinds_texts.end(), "running:ls");
    ASSERT_NE(running, kinds_texts.end());
    EXPECT_EQ(*(running + 1), "ran:ls");
    // The agent's own requests are labelled "me" in the traffic view.
    auto view = vorn::gateway::traffic_view(f->app.gateway);
    EXPECT_TRUE(std::any_of(view.recent_clients.begin(), view.recent_clients.end(),
                            [](const auto& c) { return c.label == "me"; }));
}

TEST_F(AgentCommands, GoAheadWritesTheHeldFile) {
    upstream.push(streamed("Writing a.txt.\n" + fence("echo hi > a.txt")));
    json::Value held = status("me_send", R"({"message":"make a file","lang":"en"})");
    ASSERT_TRUE(held.find("pending")->is_object());
    EXPECT_FALSE(stdfs::exists(work_dir() / "a.txt"));
    upstream.push(streamed("The file is there."));
    json::Value s = status("me_send", R"({"message":"yes","lang":"en"})");
    EXPECT_EQ(read_file(work_dir() / "a.txt"), "hi\n");
    EXPECT_TRUE(s.find("pending")->is_null());
    const auto& messages = s.find("messages")->as_array();
    EXPECT_EQ(messages[messages.size() - 2].find("content")->as_string(), "Go ahead");
    const std::string reply = last_message(s).find("content")->as_string();
    const std::string dir = s.find("work_dir")->as_string();
    EXPECT_TRUE(reply.starts_with("✓ Wrote under:\n" + dir + "\nUse Open folder above to view in the file manager."))
        << reply;
    EXPECT_TRUE(reply.ends_with("\n\nThe file is there.")) << reply;

    json::Value none = status("me_confirm", R"({"lang":"en"})");
    EXPECT_EQ(last_message(none).find("content")->as_string(), "Nothing is waiting for a go-ahead.");
    json::Value dismissed = status("me_dismiss", R"({"lang":"zh-CN"})");
    const auto& d = dismissed.find("messages")->as_array();
    EXPECT_EQ(d[d.size() - 2].find("content")->as_string(), "先别写");
    EXPECT_EQ(d.back().find("content")->as_string(), "好，那我先不动。");
}

TEST_F(AgentCommands, SecondSendWhileOneRunsIsBusy) {
    // The first answer is held until the second send and the status have been seen.
    auto release = std::make_shared<std::atomic<bool>>(false);
    upstream.push(streamed("slow answer").held_until(release));
    std::promise<vorn::commands::CommandOutcome> first;
    start("me_send", R"({"message":"one","lang":"en"})", [&](vorn::commands::CommandOutcome o) { first.set_value(std::move(o)); });
    const ReleaseAtEnd released{release};
    ASSERT_TRUE(upstream.wait_for_requests(1, milliseconds(10000)));
    auto second = f->invoke("me_send", R"({"message":"two","lang":"en"})");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "会话忙");
    json::Value s = status("me_status", "{}");
    const auto& messages = s.find("messages")->as_array();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("content")->as_string(), "one");
    release->store(true);
    auto done = first.get_future().get();
    ASSERT_TRUE(done);
    EXPECT_EQ(last_message(*done).find("content")->as_string(), "slow answer");
}

TEST_F(AgentCommands, StopEndsARunningCommand) {
    for (bool quit : {false, true}) {
        // sleep is no program the "auto" mode knows: the trusted mode runs it unasked.
        const std::string nap = vorn::test::own_sleep("30", "25");
        upstream.push(streamed(fence(nap)));
        auto host = std::make_shared<RecordingHost>(f->app);
        std::promise<vorn::commands::CommandOutcome> run;
        start("me_send", R"({"message":"wait","lang":"en","authMode":"trusted"})",
              [&](vorn::commands::CommandOutcome o) { run.set_value(std::move(o)); }, host);
        // The gateway is started and the model asked first: on a loaded machine that takes a while.
        ASSERT_TRUE(vorn::test::eventually(
            [&] {
                std::lock_guard lock(host->mutex_);
                return std::any_of(host->events.begin(), host->events.end(),
                                   [](const auto& e) { return e.second.find(R"("kind":"running")") != std::string::npos; });
            },
            milliseconds(30000)));
        std::this_thread::sleep_for(milliseconds(200));
        // Another agent instance of this process, on the same runtime: its stop and its quit
        // reach none of this instance's runs.
        auto other = std::make_shared<vorn::agent::AgentInstance>();
        const vorn::commands::CommandRegistry other_table = vorn::app::all_commands(other);
        auto other_stop = f->runtime.block_on(
            vorn::commands::invoke_command(other_table, vorn::commands::CommandCall{f->app, nullptr}, "me_stop", json::Value()));
        ASSERT_TRUE(other_stop && *other_stop);
        other->stop_and_wait();
        EXPECT_TRUE(other->stop_flag());
        EXPECT_EQ(other->runs(), 0);
        EXPECT_FALSE(agent->stop_flag());
        EXPECT_EQ(agent->runs(), 1);
        auto start_time = std::chrono::steady_clock::now();
        if (quit) agent->stop_and_wait();
        else EXPECT_TRUE(f->invoke("me_stop"));
        auto out = run.get_future().get();
        // Well before the command would have ended by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(15));
        ASSERT_TRUE(out) << out.error();
        const json::Value& last = last_message(*out);
        EXPECT_EQ(last.find("content")->as_string(), "All right, I'll stop.");
        ASSERT_EQ(last.find("steps")->as_array().size(), 1u);
        EXPECT_TRUE(last.find("steps")->as_array()[0].find("timed_out")->as_bool());
        EXPECT_EQ(agent->runs(), 0);
        auto ps = vorn::core::process::run({"pgrep", "-f", vorn::test::own_sleep_pattern(nap)});
        ASSERT_TRUE(ps);
        EXPECT_NE(ps->exit_code, 0) << ps->out.bytes();
    }
}

TEST_F(AgentCommands, ConfigPlaceMasksTheProviderKeyAndOpensItsFolder) {
    status("me_set_place", R"({"mode":"config"})");
    // Reading the settings file waits for the go-ahead; what it shows then is masked.
    upstream.push(streamed(fence("grep api_key config.toml")));
    json::Value held = status("me_send", R"({"message":"show the key","lang":"en"})");
    EXPECT_NE(json::write(held).find(R"("pending":{"command":"grep api_key config.toml")"), std::string::npos)
        << json::write(held);
    upstream.push(streamed("Found the key line."));
    json::Value s = status("me_send", R"({"message":"yes","lang":"en"})");
    const std::string chat = json::write(s);
    EXPECT_EQ(chat.find("sk-upstream-p1"), std::string::npos);
    EXPECT_NE(chat.find("sk-u****m-p1"), std::string::npos) << chat;
    const std::string stored = read_file(f->home.config_dir() / "me-chats" / "config.json");
    EXPECT_EQ(stored.find("sk-upstream-p1"), std::string::npos);

    const stdfs::path bin = f->home.path() / "bin";
    stdfs::create_directories(bin);
    const stdfs::path log = f->home.path() / "opened.log";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto opened = f->invoke("me_open_dir");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->is_null());
    EXPECT_TRUE(vorn::test::eventually([&] { return !read_file(log).empty(); }));
    EXPECT_EQ(read_file(log), stdfs::canonical(f->home.config_dir()).string() + "\n");
}

TEST_F(AgentCommands, ChangesDuringARunAreRespected) {
    // A place switch while the model thinks: the answer goes to the old place's chat.
    upstream.push(streamed("answer for default", milliseconds(1200)));
    std::promise<vorn::commands::CommandOutcome> first;
    start("me_send", R"({"message":"q1","lang":"en"})", [&](vorn::commands::CommandOutcome o) { first.set_value(std::move(o)); });
    ASSERT_TRUE(upstream.wait_for_requests(1, milliseconds(10000)));
    status("me_create_project", R"({"name":"other","lang":"en"})");
    auto moved = first.get_future().get();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->find("project")->as_string(), "other");
    EXPECT_TRUE(moved->find("messages")->as_array().empty());
    const std::string old_chat = read_file(f->home.config_dir() / "me-chats" / "project-default.json");
    EXPECT_NE(old_chat.find("answer for default"), std::string::npos) << old_chat;

    // A cleared chat while the model thinks: the answer is dropped.
    upstream.push(streamed("dropped answer", milliseconds(1200)));
    std::promise<vorn::commands::CommandOutcome> second;
    start("me_send", R"({"message":"q2","lang":"en"})", [&](vorn::commands::CommandOutcome o) { second.set_value(std::move(o)); });
    ASSERT_TRUE(upstream.wait_for_requests(2, milliseconds(10000)));
    status("me_clear", "{}");
    auto cleared = second.get_future().get();
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(cleared->find("messages")->as_array().empty());
    EXPECT_EQ(json::write(status("me_status", "{}")).find("dropped answer"), std::string::npos);
}

TEST_F(AgentCommands, BlankMessageStoresNothingAndRefusalNeedsNoModel) {
    json::Value blank = status("me_send", R"({"message":"   ","lang":"en","images":null})");
    EXPECT_TRUE(blank.find("messages")->as_array().empty());
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(f->home.config_dir() / "me-chats" / "project-default.json"));
    upstream.push(streamed(fence("touch x.txt")));
    json::Value held = status("me_send", R"({"message":"make x","lang":"en"})");
    ASSERT_TRUE(held.find("pending")->is_object());
    json::Value no = status("me_send", R"({"message":"no","lang":"en"})");
    EXPECT_TRUE(no.find("pending")->is_null());
    EXPECT_EQ(last_message(no).find("content")->as_string(), "All right, I won't touch it.");
    EXPECT_EQ(upstream.request_count(), 1u);
    EXPECT_FALSE(stdfs::exists(work_dir() / "x.txt"));
}

TEST_F(AgentCommands, DesktopOnly) {
    for (const char* name : {"me_send", "me_confirm", "me_dismiss", "me_status", "me_set_place", "me_create_project",
                             "me_clear", "me_truncate_last_turn", "me_open_dir", "me_stop"}) {
        const auto* command = f->registry.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_TRUE(command->desktop_only) << name;
    }
    EXPECT_EQ(vorn::agent::auth_mode_from(std::string("YES "), false), vorn::agent::AuthMode::Auto);
    EXPECT_EQ(vorn::agent::auth_mode_from(std::string("trusted"), false), vorn::agent::AuthMode::Trusted);
    EXPECT_EQ(vorn::agent::auth_mode_from(std::nullopt, true), vorn::agent::AuthMode::Auto);
    EXPECT_EQ(vorn::agent::auth_mode_from(std::string("safe"), true), vorn::agent::AuthMode::Ask);
    EXPECT_EQ(vorn::agent::auth_mode_from(std::nullopt, std::nullopt), vorn::agent::AuthMode::Ask);
}

}  // namespace
