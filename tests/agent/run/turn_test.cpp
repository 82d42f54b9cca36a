// Agent turns through the real gateway: started by the command runtime on a free loopback port,
// the fake upstream as its provider, real bash in a temporary working folder, a recording sink.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/run/turn.hpp"
#include "commands/runtime.hpp"
#include "commands/runtime_fixture.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "gateway/server/state.hpp"
#include "core/text/text.hpp"
#include "agent/agent_test_support.hpp"
#include "support/fake_upstream.hpp"

#include <thread>

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
namespace json = vorn::core::json;
using namespace vorn::test::agent;
using std::chrono::milliseconds;
using vorn::test::FakeUpstream;
using vorn::test::RuntimeFixture;
using vorn::test::ScriptedResponse;

// Set as the workspace rules text in the fixture's config. Tests search the upstream's request
// bodies for it to tell whether the gateway added the rules.
constexpr std::string_view rules_marker = "RULES-MARKER-7c1";

// PATH for one test, restored afterwards.
class PathGuard {
public:
    // The environment belongs to the whole process, so the new value holds for whatever runs until
    // this object is destroyed.
    explicit PathGuard(const std::string& path) {
        // Copied into a string before setenv, because the pointer from getenv may stop being valid
        // once the variable changes.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// Records every event and raises the stop flag at the first answer text.
class StopAtFirstDelta final : public StepSink {
public:
    // Keeps a reference, so the flag must outlive this sink and be the same one the turn watches
    // through TurnInputs::stop.
    explicit StopAtFirstDelta(std::atomic<bool>& stop) : stop_(stop) {}
    // Records first and raises the flag second, so the delta is already stored when the turn can
    // notice the stop. Later deltas set the flag again, which changes nothing.
    void emit(const StepEvent& e) override {
        inner.emit(e);
        if (e.kind == "delta") stop_ = true;
    }
    RecordingStepSink inner;

private:
    std::atomic<bool>& stop_;
};

// Runs whole turns against a scripted model. A test queues replies on upstream, builds TurnInputs
// with inputs(), and passes them to run(), which sends the model requests to the embedded gateway
// at base, and from there to upstream. Results are then read in three places: the returned
// TurnOutcome, the events in sink, and the requests that upstream recorded. The sink, stop flag
// and work folder last for the whole test, so a second run() in one test adds to the same events
// and sees the files left by the first.
class AgentTurn : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback fills in the config before the gateway starts. Workspace rules are on for
        // the whole fixture, so a request that arrives without the marker was exempted, not merely
        // sent with the setting off.
        fixture = std::make_unique<RuntimeFixture>([this](vorn::routing::AppConfig& cfg) {
            vorn::test::agent::use_upstream(cfg, upstream);
            cfg.workspace_rules.enabled = true;
            cfg.workspace_rules.rules_text = std::string(rules_marker);
        });
        auto url = fixture->runtime.block_on(vorn::commands::start_embedded_gateway(fixture->app));
        // A fatal failure here makes gtest skip the test body but still call TearDown, where
        // resetting a client that was not yet made does nothing.
        ASSERT_TRUE(url) << url.error().message;
        base = *url;
        client = std::make_unique<vorn::core::http::Client>(fixture->runtime);
        work = fixture->home.path() / "work";
        stdfs::create_directories(work);
    }
    void TearDown() override {
        // The client was built on the fixture's runtime, so it has to go before the fixture does.
        client.reset();
        fixture.reset();
    }

    // Builds a turn with one user message as its history. The result holds raw pointers to the
    // fixture's runtime, client, sink and stop flag, so it must not outlive the test. Tests change
    // single fields afterwards, such as pending, secrets or sink.
    TurnInputs inputs(std::string message, AuthMode mode = AuthMode::Ask, bool chinese = false) {
        TurnInputs in;
        in.runtime = &fixture->runtime;
        in.client = client.get();
        // The address and key are the gateway's own, not the upstream's, so the turn takes the
        // same road as any other gateway client.
        in.connection = ModelConnection{base, fixture->app.config_copy().gateway_client_api_key, "up-model"};
        in.sink = &sink;
        in.work_dir = work;
        in.history = {MeMessage{"1-0", "user", std::move(message), {}, {}, 1}};
        in.system_prompt = "SYS";
        in.stop = &stop;
        in.chinese = chinese;
        in.auth_mode = mode;
        return in;
    }
    // Blocks the test thread until the turn has finished, so the sink and the upstream can be
    // checked straight after it returns.
    vorn::core::Result<TurnOutcome> run(TurnInputs in) {
        return fixture->runtime.block_on(run_agent_turn(std::move(in)));
    }
    // Returns the text for "thinking" events and the command for other kinds, in the order they
    // were emitted. Asking for "delta" would therefore give the command field, not the answer
    // text.
    std::vector<std::string> events_of(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& e : sink.events())
            if (e.kind == kind) out.push_back(kind == "thinking" ? e.text : e.command);
        return out;
    }
    // Counts events whose whole text equals the argument; a longer message that contains it does
    // not count.
    std::size_t count_thinking(std::string_view text) const {
        auto t = events_of("thinking");
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), std::string(text)));
    }

    // Declared before the fixture because the config callback in SetUp needs it running, and
    // members are destroyed in reverse order, so it also outlives the gateway that calls it.
    FakeUpstream upstream;
    std::unique_ptr<RuntimeFixture> fixture;
    std::unique_ptr<vorn::core::http::Client> client;
    std::string base;
    stdfs::path work;
    RecordingStepSink sink;
    // Stays false unless a test raises it, as StopAtFirstDelta does.
    std::atomic<bool> stop{false};
};

// Sends two requests through one gateway, first as the agent and then as a plain client, and
// compares what reaches the upstream.
TEST_F(AgentTurn, RequestsGoThroughTheGatewayAsTheAgent) {
    upstream.push(streamed("Hello from the model."));
    auto out = run(inputs("hi"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->reply, "Hello from the model.");
    EXPECT_TRUE(out->steps.empty());
    EXPECT_FALSE(out->pending);

    auto req = upstream.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body.find(rules_marker), std::string::npos);
    // Header names ignore case, so they are lowered before the prefix check. The agent's own
    // headers are meant for the gateway and must not travel on to the provider.
    for (const auto& h : req->headers) EXPECT_FALSE(vorn::core::text::ascii_lower(h.name).starts_with("x-vorn")) << h.name;
    // The label shows that the gateway recognised the caller as the agent, although the upstream
    // sees no trace of it.
    auto view = vorn::gateway::traffic_view(fixture->app.gateway);
    bool me = std::any_of(view.recent_clients.begin(), view.recent_clients.end(),
                          [](const auto& c) { return c.label == "me"; });
    EXPECT_TRUE(me);

    // The same request without the agent's headers gets the rules: the setting is really on.
    upstream.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"));
    vorn::core::http::ClientRequest plain;
    plain.method = "POST";
    plain.url = base + "/v1/chat/completions";
    plain.headers.add("content-type", "application/json");
    plain.body = R"({"model":"up-model","messages":[{"role":"user","content":"hi"}]})";
    auto answered = fixture->runtime.block_on(client->fetch(std::move(plain)));
    ASSERT_TRUE(answered);
    // last_request() is now the plain request, so finding the marker here gives meaning to its
    // absence above.
    EXPECT_NE(upstream.last_request()->body.find(rules_marker), std::string::npos);
}

// Spans two turns. The first stops at the write and returns it as pending; the second gets that
// pending value back and runs it.
TEST_F(AgentTurn, WriteIsHeldInAskModeAndRunsOnceApproved) {
    upstream.push(streamed("I'll write a.txt.\n" + fence("echo hi > a.txt")));
    auto held = run(inputs("write a file"));
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->pending);
    EXPECT_EQ(held->pending->command, "echo hi > a.txt");
    // The prose is the text before the fence, without its line break. It also serves as the reply
    // of the held turn.
    EXPECT_EQ(held->pending->prose, "I'll write a.txt.");
    EXPECT_EQ(held->reply, "I'll write a.txt.");
    EXPECT_TRUE(events_of("running").empty());
    EXPECT_FALSE(stdfs::exists(work / "a.txt"));

    // One scripted reply is enough for the second turn: the command comes from pending, so the
    // model is asked just for the closing answer.
    upstream.push(streamed("The file holds hi."));
    TurnInputs approved = inputs("yes");
    approved.pending = held->pending;
    auto ran = run(std::move(approved));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(read_file(work / "a.txt"), "hi\n");
    // An approved write yields two steps: the command itself, noted with the held prose, and a
    // follow-up noted "verify write" that prints the file under a heading with its name.
    ASSERT_EQ(ran->steps.size(), 2u);
    EXPECT_EQ(ran->steps[0].command, "echo hi > a.txt");
    EXPECT_EQ(ran->steps[0].note, "I'll write a.txt.");
    EXPECT_EQ(ran->steps[0].exit_code, 0);
    EXPECT_EQ(ran->steps[1].note, "verify write");
    EXPECT_TRUE(ran->steps[1].output.starts_with("=== a.txt ===")) << ran->steps[1].output;
    EXPECT_EQ(ran->reply, "The file holds hi.");
    // The sink is shared by both turns, but it held no "running" event after the first, so both
    // entries belong to the approved turn.
    EXPECT_EQ(events_of("running"), (std::vector<std::string>{"echo hi > a.txt", ran->steps[1].command}));
}

TEST_F(AgentTurn, EveryLineIsJudged) {
    stdfs::create_directories(work / "src");
    std::ofstream(work / "src" / "main.c") << "int main;";
    // The first line only reads and the second deletes. The fence is held as a whole, so even the
    // harmless ls must not run; judging just the first line would let the rm through.
    upstream.push(streamed(fence("ls\nrm -r src")));
    auto out = run(inputs("tidy up"));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->pending);
    // The model gave no prose around the fence, so a stock sentence becomes the reply.
    EXPECT_EQ(out->reply, "This would change files, so I'm holding it here.");
    EXPECT_TRUE(events_of("running").empty());
    EXPECT_TRUE(stdfs::exists(work / "src" / "main.c"));
}

TEST_F(AgentTurn, AutoModeRunsPlainWritesAndHoldsTheRest) {
    // Two replies for one turn: the redirect runs by itself in Auto mode, then the chmod from the
    // next reply is held for approval.
    upstream.push(streamed(fence("printf x > b.txt")));
    upstream.push(streamed("Making it executable.\n" + fence("chmod +x run.sh")));
    auto out = run(inputs("go", AuthMode::Auto));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(read_file(work / "b.txt"), "x");
    ASSERT_TRUE(out->pending);
    EXPECT_EQ(out->pending->command, "chmod +x run.sh");
    EXPECT_EQ(out->steps.size(), 2u);  // the write and its check
    auto events = sink.events();
    auto note = std::find_if(events.begin(), events.end(), [](const StepEvent& e) {
        return e.kind == "thinking" && e.text == "Auth mode「auto」: auto-approving write…";
    });
    ASSERT_NE(note, events.end());
    // Checked before note + 1 is read below; the approval note must come directly before the
    // "running" event of the write it announces.
    ASSERT_NE(note + 1, events.end());
    EXPECT_EQ((note + 1)->kind, "running");
    EXPECT_EQ((note + 1)->command, "printf x > b.txt");
    // One for the write and one for its check, which shows that the held chmod was not started.
    EXPECT_EQ(events_of("running").size(), 2u);
}

TEST_F(AgentTurn, ReadingRunsInEveryMode) {
    std::ofstream(work / "seen.txt") << "1";
    // The modes share one fixture, and each round uses up the two replies it queues. Listing
    // leaves the folder unchanged, so the same output is expected three times.
    for (AuthMode mode : {AuthMode::Ask, AuthMode::Auto, AuthMode::Trusted}) {
        upstream.push(streamed(fence("ls")));
        upstream.push(streamed("There is seen.txt."));
        auto out = run(inputs("list", mode));
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_EQ(out->steps.size(), 1u);
        EXPECT_EQ(out->steps[0].exit_code, 0);
        EXPECT_EQ(out->steps[0].output, "seen.txt\n");
        EXPECT_EQ(out->reply, "There is seen.txt.");
        EXPECT_FALSE(out->pending);
    }
}

// Follows one key from a file through the command output to the step, the events and the next
// model request, and expects the masked form in each place.
TEST_F(AgentTurn, KeysAreMaskedEverywhere) {
    const std::string key = "sk-test-0123456789";
    std::ofstream(work / "keys.txt") << "key=" << key << "\n";
    upstream.push(streamed(fence("cat keys.txt")));
    upstream.push(streamed("It holds a key."));
    TurnInputs in = inputs("show keys");
    // The turn is told which strings to mask. The mask keeps the first four and last four
    // characters, so this 18-character key becomes sk-t****6789.
    in.secrets = {key};
    auto out = run(std::move(in));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->steps.size(), 1u);
    EXPECT_EQ(out->steps[0].output, "key=sk-t****6789\n");
    bool ran_masked = false;
    for (const auto& e : sink.events()) {
        EXPECT_EQ(e.output.find(key), std::string::npos);
        if (e.kind == "ran") ran_masked = e.output.find("sk-t****6789") != std::string::npos;
    }
    EXPECT_TRUE(ran_masked);
    ASSERT_EQ(upstream.request_count(), 2u);
    // The second request carries the command's output back to the model, so the key must be masked
    // before the history is sent, not just when shown to the user.
    const std::string next = upstream.requests()[1].body;
    EXPECT_NE(next.find("sk-t****6789"), std::string::npos);
    EXPECT_EQ(next.find(key), std::string::npos);
}

TEST_F(AgentTurn, UnusableRepliesAreNudgedThenGivenUp) {
    // Three empty fences: the first two each earn a nudge and the third ends the turn with the
    // stock reply. That makes three requests and two "thinking" notes.
    for (int i = 0; i < 3; ++i) upstream.push(streamed("```bash\n```"));
    auto out = run(inputs("hello"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(count_thinking("Bad format; nudging again"), 2u);
    EXPECT_EQ(out->reply, "I couldn't shape that step. Rephrase it, or hand it to Claude Code or Codex.");
    EXPECT_TRUE(out->steps.empty());
    // The second request carries the correction as its last user message.
    json::Value second = json::parse(upstream.requests().at(1).body).value();
    const auto& messages = second.find("messages")->as_array();
    EXPECT_EQ(messages.back().find("content")->as_string(),
              "That reply was empty, or the fence was empty. Answer in prose, or give one bash fence.");
}

struct DemoCase {
    const char* name;
    bool existing;
    bool opener;
};

// AgentTurn is a plain fixture, so the parameter interface is mixed in here to run TEST_P on top
// of its set-up.
class DemoFallback : public AgentTurn, public ::testing::WithParamInterface<DemoCase> {};

// Asks for a Snake game and lets the model fail three times, after which the turn writes its
// built-in page and tries to open it.
TEST_P(DemoFallback, BuiltInPage) {
    const auto& c = GetParam();
    const stdfs::path bin = fixture->home.path() / "bin";
    stdfs::create_directories(bin);
    const stdfs::path log = fixture->home.path() / "opened.log";
    if (c.opener) {
        // The script appends each argument as a line to the log, so the test can see exactly which
        // path was opened without starting a browser.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
        ::chmod((bin / "xdg-open").c_str(), 0755);
    }
    // With the opener, bin comes first so the script wins over an installed xdg-open. Without it,
    // PATH is just the empty bin folder, so no xdg-open can be found through it.
    const std::string path = c.opener ? bin.string() + ":" + std::getenv("PATH") : bin.string();
    if (c.existing) std::ofstream(work / "snake.html") << "mine";
    for (int i = 0; i < 3; ++i) upstream.push(streamed("```bash\n```"));
    // Needs a starting value because the real one is assigned inside the block below, whose end
    // restores PATH before the assertions run.
    vorn::core::Result<TurnOutcome> out = vorn::core::fail("not run");
    {
        PathGuard guard(path);
        // The message is Chinese, but the chinese flag keeps its default of false, which is why
        // English replies are expected below.
        out = run(inputs("写个贪吃蛇"));
    }
    ASSERT_TRUE(out) << out.error().message;
    if (c.existing) {
        // A file that is already there keeps its content. The failure is told in the reply of a
        // successful turn, and no step is recorded.
        EXPECT_EQ(read_file(work / "snake.html"), "mine");
        EXPECT_TRUE(out->reply.starts_with(
            "Built-in demo fallback failed: 写入 snake.html 失败：File exists (os error 17)."))
            << out->reply;
        EXPECT_TRUE(out->steps.empty());
        return;
    }
    ASSERT_EQ(out->steps.size(), 1u);
    const MeStep& step = out->steps[0];
    EXPECT_EQ(step.command, "# demo fallback → snake.html");
    EXPECT_NE(read_file(work / "snake.html").find("<title>Snake</title>"), std::string::npos);
    if (c.opener) {
        EXPECT_EQ(step.exit_code, 0);
        EXPECT_EQ(out->reply, "Done — wrote snake.html and opened it. Arrow keys to play.");
        std::string opened;
        // The opener may write its log after the turn has returned, so this polls up to 100 times,
        // 20 ms apart, about two seconds at most.
        for (int i = 0; i < 100 && opened.empty(); ++i) {
            opened = read_file(log);
            if (opened.empty()) std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(opened, (work / "snake.html").string() + "\n");
    } else {
        EXPECT_EQ(step.exit_code, 1);
        // The step still reports the write on its first line; the opening error starts on the
        // second, and exit code 1 marks the step.
        auto lf = step.output.find('\n');
        ASSERT_NE(lf, std::string::npos);
        EXPECT_TRUE(step.output.substr(lf + 1).starts_with("open failed: ")) << step.output;
        EXPECT_EQ(out->reply, "Wrote snake.html, but auto-open failed — open it from the project folder.");
    }
}

// The case name becomes part of the test's name, so it must be unique and use just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DemoFallback,
                         ::testing::Values(DemoCase{"Opened", false, true}, DemoCase{"FileExists", true, true},
                                           DemoCase{"NoOpener", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTurn, ChineseUserGetsTwoLanguageNudges) {
    const std::string english = "This answer is written in plain English words only okay fine";  // 60 letters
    // The same English answer comes back each time. Two nudges follow the first request, making
    // three in all, and the third answer is then accepted as it is.
    upstream.push(streamed(english).repeating());
    auto out = run(inputs("你好，帮我看看", AuthMode::Ask, true));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(count_thinking("语言不对，我再催它一次"), 2u);
    EXPECT_EQ(upstream.request_count(), 3u);
    EXPECT_EQ(out->reply, english);
}

TEST_F(AgentTurn, TwelveCommandsEndTheTurn) {
    // The model asks for ls without end. After the twelfth command the turn closes with a stock
    // reply and sends no thirteenth request.
    upstream.push(streamed(fence("ls")).repeating());
    auto out = run(inputs("keep listing"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->steps.size(), 12u);
    EXPECT_EQ(upstream.request_count(), 12u);
    EXPECT_EQ(out->reply,
              "I'll stop here; this turn used up its steps. Ask me to continue, or hand this to Claude Code or Codex.");
}

TEST_F(AgentTurn, StopAfterTheFirstDeltaKeepsThePartialAnswer) {
    // The second piece is delayed by 3000 ms. Finishing in under 2500 ms therefore proves that the
    // turn broke off the stream instead of waiting for the next piece to notice the flag.
    upstream.push(ScriptedResponse::sse({{milliseconds(0), chunk("Part one")},
                                         {milliseconds(3000), chunk(" and more")},
                                         {milliseconds(0), "data: [DONE]\n\n"}}));
    StopAtFirstDelta stopper(stop);
    TurnInputs in = inputs("tell me");
    in.sink = &stopper;
    auto start = std::chrono::steady_clock::now();
    auto out = run(std::move(in));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // The text received so far is kept, with a blank line and a closing remark added after it.
    EXPECT_EQ(out->reply, "Part one\n\n\u2014 All right, I'll stop.");
    EXPECT_TRUE(out->steps.empty());
}

TEST_F(AgentTurn, RefusedConnectionFailsTheTurn) {
    FakeUpstream gone;
    // The address is taken while the server runs and the server is then stopped, leaving a
    // well-formed address where nothing should be listening.
    const std::string dead = gone.origin();
    gone.stop();
    TurnInputs in = inputs("hi");
    // Points the turn straight at the dead address, leaving the gateway out, so the failure is in
    // the turn's own connection. It comes back as an error, not as a reply.
    in.connection.base_url = dead;
    auto out = run(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("模型请求失败：")) << out.error().message;
}

}  // namespace
