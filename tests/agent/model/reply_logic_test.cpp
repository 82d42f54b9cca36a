// Reply classification, written paths and their read-back script, the model message list, the
// system prompt, the support rules, the context blocks, the mini games, pasted images and the
// persona answer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/model/context_blocks.hpp"
#include "agent/games/games.hpp"
#include "agent/state/memory.hpp"
#include "agent/model/model_messages.hpp"
#include "agent/model/output_cut.hpp"
#include "gateway/server/traffic_stats.hpp"
#include "agent/model/persona.hpp"
#include "agent/model/reply_action.hpp"
#include "agent/run/write_check.hpp"
#include "agent/model/support.hpp"
#include "agent/model/system_prompt.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
namespace json = vorn::core::json;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- classify_reply ----

struct ClassifyCase {
    const char* name;
    std::string reply;
    ReplyAction action;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};
TEST_P(Classify, Reply) { EXPECT_EQ(classify_reply(GetParam().reply), GetParam().action); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    ::testing::Values(
        ClassifyCase{"ShellTag", "Look:\n```shell\npwd\n```", CommandReply{"Look:", "pwd"}},
        ClassifyCase{"PowershellTag", "```powershell\nGet-Item x\n```", CommandReply{"", "Get-Item x"}},
        ClassifyCase{"PythonIsNoBlock", "```python\nprint(1)\n```", AnswerReply{"```python\nprint(1)\n```"}},
        ClassifyCase{"ToolCallMarkup", "<|tool_call_start|>", UnusableReply{}},
        ClassifyCase{"AnnouncedIntent", "I'll create the file now.", UnusableReply{}},
        ClassifyCase{"OnlySafetyLabels", "User Safety: safe\n\nResponse Safety: safe", UnusableReply{}},
        ClassifyCase{"Empty", " \n ", UnusableReply{}},
        ClassifyCase{"ExitLineCleaned", "Done.\nexit: 0", AnswerReply{"Done."}},
        ClassifyCase{"TwoBlocks", "A\n```bash\nls\n```\nB\n```bash\npwd\n```",
                     CommandReply{"A\n\nB\n```bash\npwd\n```", "ls"}},
        ClassifyCase{"LabelsAroundCommand", "User Safety: safe\n```bash\nls -la\n```", CommandReply{"", "ls -la"}},
        ClassifyCase{"BomTrimmed", "```bash\n\xEF\xBB\xBF ls \xEF\xBB\xBF\n```", CommandReply{"", "ls"}},
        ClassifyCase{"BlankCommand", "```bash\n  \n```", UnusableReply{}},
        ClassifyCase{"CommandAt16000", "```bash\n" + std::string(16000, 'a') + "\n```",
                     CommandReply{"", std::string(16000, 'a')}},
        ClassifyCase{"CommandAt16001", "```bash\n" + std::string(16001, 'a') + "\n```", UnusableReply{}},
        ClassifyCase{"Unclosed", "Here:\n```bash\nls\n", UnusableReply{}},
        ClassifyCase{"ClaimsCompletion", "ALL DONE", UnusableReply{}},
        ClassifyCase{"Pretends", "好的，我记住了", UnusableReply{}},
        ClassifyCase{"PlainAnswer", "The file has 3 lines.", AnswerReply{"The file has 3 lines."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- written paths and the read-back script ----

TEST(WrittenPaths, Cases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(written_paths("ls > out.txt 2>&1"), (V{"out.txt"}));
    EXPECT_EQ(written_paths("echo hi > \"my file.txt\""), (V{"my"}));
    EXPECT_EQ(written_paths("cp -r src dst && touch a b"), (V{"dst", "a", "b"}));
    EXPECT_EQ(written_paths("mkdir -p x"), (V{"x"}));
    EXPECT_EQ(written_paths("echo a >> log.txt; echo b >>log.txt"), (V{"log.txt"}));
    EXPECT_EQ(written_paths("echo x | tee -a t.txt"), (V{"t.txt"}));
    EXPECT_EQ(written_paths("mv a b c/ # > ignored"), (V{"c/"}));
    EXPECT_EQ(written_paths("echo '>' no"), (V{}));
    EXPECT_EQ(written_paths("cat <<'EOF' > game.html\nhi\nEOF"), (V{"game.html"}));
    EXPECT_EQ(written_paths("ls"), (V{}));
}

TEST(VerifyScript, ShapeAndLimit) {
    EXPECT_EQ(verify_write_script({}), std::nullopt);
    EXPECT_EQ(verify_write_script({"a.txt"}),
              "echo '=== a.txt ==='; if [ -f 'a.txt' ]; then wc -l 'a.txt'; sed -n '1,40p' 'a.txt'; elif [ -e "
              "'a.txt' ]; then ls -la 'a.txt'; else echo MISSING; fi");
    auto seven = verify_write_script({"1", "2", "3", "4", "5", "6", "7"});
    ASSERT_TRUE(seven);
    EXPECT_EQ(std::count(seven->begin(), seven->end(), '\n'), 5);
    EXPECT_EQ(seven->find("'7'"), std::string::npos);
    EXPECT_NE(seven->find("'6'"), std::string::npos);
}

TEST(VerifyScript, RunsInBash) {
    vorn::test::TempHome home;
    const stdfs::path dir = home.path() / "work";
    stdfs::create_directories(dir / "d");
    std::ofstream(dir / "it's.txt") << "one\ntwo\nthree\n";
    auto script = verify_write_script({"it's.txt", "d", "missing"});
    ASSERT_TRUE(script);
    auto bash = find_bash();
    ASSERT_TRUE(bash) << "bash is needed for this test";
    vorn::core::process::RunOptions options;
    options.cwd = dir;
    auto run = vorn::core::process::run({bash->string(), "-c", *script}, options);
    ASSERT_TRUE(run) << run.error().chain();
    const std::string out = run->out.bytes();
    EXPECT_EQ(run->exit_code, 0);
    std::size_t head = out.find("=== it's.txt ===\n3 it's.txt\none\ntwo\nthree\n");
    std::size_t listing = out.find("=== d ===\n");
    std::size_t missing = out.find("=== missing ===\nMISSING");
    ASSERT_NE(head, std::string::npos) << out;
    ASSERT_NE(listing, std::string::npos) << out;
    ASSERT_NE(missing, std::string::npos) << out;
    EXPECT_LT(head, listing);
    EXPECT_LT(listing, missing);
    EXPECT_NE(out.find("total", listing), std::string::npos) << out;  // ls -la of the folder
}

// ---- model messages ----

MeMessage message(std::string role, std::string content, std::vector<MeStep> steps = {}) {
    return MeMessage{"1-0", std::move(role), std::move(content), {}, std::move(steps), 1};
}

MeStep step(std::string command, std::string output, std::optional<std::int32_t> code = 0, std::string note = "") {
    return MeStep{std::move(command), std::move(output), code, false, false, std::move(note)};
}

std::string content_of(const json::Value& m) {
    const auto* c = m.find("content");
    return c && c->is_string() ? c->as_string() : json::write(*c);
}

TEST(RenderSteps, Forms) {
    EXPECT_EQ(render_steps(message("assistant", "Hi", {step("ls", "a\n")}), 800), "Hi\n```bash\nls\n```\nexit: 0\na\n");
    EXPECT_EQ(render_steps(message("assistant", "", {step("ls", "", 0, " note ")}), 800),
              "note\n```bash\nls\n```\nexit: 0\n");
    EXPECT_EQ(render_steps(message("assistant", "x", {step("ls", "", 0, "n")}), 800), "x\n\nn\n```bash\nls\n```\nexit: 0\n");
    EXPECT_EQ(render_steps(message("assistant", "", {step("s", "", std::nullopt)}), 800), "\n```bash\ns\n```\nexit: none\n");
    MeStep timed = step("sleep 9", "", std::nullopt);
    timed.timed_out = true;
    EXPECT_EQ(render_steps(message("assistant", "", {timed}), 800), "\n```bash\nsleep 9\n```\nexit: timeout\n");
}

TEST(MessageWeight, StringsArraysAndImages) {
    EXPECT_EQ(message_weight(parse(R"({"role":"user","content":"你好ab"})")), 4u);
    json::Value arr = parse(R"({"content":[{"type":"text","text":"0123456789"},{"type":"image_url","image_url":{"url":""}}]})");
    arr.pointer("/content/1/image_url")->set("url", json::Value(std::string(50000, 'x')));
    EXPECT_EQ(message_weight(arr), 4010u);
    EXPECT_EQ(message_weight(parse(R"({"content":5})")), 0u);
    EXPECT_EQ(message_weight(parse(R"({"role":"user"})")), 0u);
}

TEST(PickLang, Copies) {
    EXPECT_EQ(pick_lang(true, "中", "en"), "中");
    EXPECT_EQ(pick_lang(false, "中", "en"), "en");
}

TEST(ChatMessages, HistoryOnlyWithoutStepsOrNudges) {
    auto list = build_chat_messages("SYS", {message("user", " hi "), message("assistant", "hello")}, {}, {}, false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(json::write(list[0]), R"({"role":"system","content":"SYS"})");
    EXPECT_EQ(json::write(list[1]), R"({"role":"user","content":"hi"})");
    EXPECT_EQ(json::write(list[2]), R"({"role":"assistant","content":"hello"})");
}

TEST(ChatMessages, TurnStepsContinueAndNudges) {
    const std::string big(20000, 'o');
    std::vector<MeMessage> history{message("assistant", "", {step("cat old", std::string(2000, 'h'))}),
                                   message("user", "go on")};
    std::vector<MeStep> steps{step("ls", "a.txt\n"), step("cat big", big)};
    auto list = build_chat_messages("SYS", history, steps, {"nudge one", "nudge two"}, false);
    ASSERT_EQ(list.size(), 6u);
    // The older output is cut to 800 characters.
    const std::string old = content_of(list[1]);
    EXPECT_NE(old.find("…[omitted ~"), std::string::npos);
    EXPECT_LE(vorn::core::text::scalar_count(old), 800u + 40u);
    // The turn's transcript with outputs cut to 12,000.
    MeMessage turn{"", "assistant", "", {}, steps, 0};
    turn.steps[1].output = truncate_output(big, 12000).text;
    EXPECT_EQ(json::write(list[3]), json::write(parse(
        json::write(json::Value(vorn::core::json::Object{{"role", "assistant"}, {"content", render_steps(turn, 100000)}})))));
    EXPECT_EQ(content_of(list[4]),
              "Continue from the command output above. If there is a verify-write step, use it to confirm file "
              "contents. When done, answer fully in one language matching the user: no mixed languages, no "
              "chain-of-thought, no fake remembering, no standby, no asking whether to show results; do not repeat "
              "commands that already worked.");
    EXPECT_EQ(json::write(list[5]), R"({"role":"user","content":"nudge one\n\nnudge two"})");
    auto zh = build_chat_messages("SYS", {}, steps, {}, true);
    ASSERT_EQ(zh.size(), 3u);
    EXPECT_TRUE(content_of(zh[2]).starts_with("请根据上面的命令结果继续。"));
}

TEST(ChatMessages, WindowAndBudget) {
    std::vector<MeMessage> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back(message("user", "m" + std::to_string(i)));
    auto list = build_chat_messages("S", thirty, {}, {}, true);
    ASSERT_EQ(list.size(), 25u);
    EXPECT_EQ(content_of(list[1]), "m6");
    EXPECT_EQ(content_of(list[24]), "m29");

    auto big = build_chat_messages("S", {message("user", "older"), message("user", std::string(60000, 'x'))}, {}, {},
                                   true);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(content_of(big[1]).size(), 60000u);

    auto blank = build_chat_messages("S", {message("assistant", "  "), message("user", "  ")}, {}, {}, true);
    EXPECT_EQ(blank.size(), 1u);
}

TEST(ChatMessages, ImageWithoutText) {
    MeMessage m = message("user", " ");
    m.images.push_back(MeImage{"image/png", "QUJD"});
    auto list = build_chat_messages("S", {m}, {}, {}, false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(json::write(list[1]),
              R"J({"role":"user","content":[{"type":"text","text":"(see image)"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]})J");
    auto zh = build_chat_messages("S", {m}, {}, {}, true);
    EXPECT_NE(json::write(zh[1]).find("（见图）"), std::string::npos);
}

TEST(AnswerDelta, Shapes) {
    EXPECT_EQ(answer_delta_of(parse(R"({"choices":[{"delta":{"content":""}}]})")), std::nullopt);
    EXPECT_EQ(answer_delta_of(parse(R"({"choices":[{"delta":{"content":[{"text":"a"},"b"]}}]})")), "ab");
    EXPECT_EQ(answer_delta_of(parse(R"({"choices":[{"message":{"content":"whole"}}]})")), "whole");
    EXPECT_EQ(answer_delta_of(parse(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"t"}})")),
              std::nullopt);
    EXPECT_EQ(answer_delta_of(parse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}})")),
              "t");
    EXPECT_EQ(answer_delta_of(parse(R"({"type":"content_block_delta","delta":{"text":"u"}})")), "u");
    EXPECT_EQ(answer_delta_of(parse(R"({"choices":[]})")), std::nullopt);
}

// ---- system prompt ----

std::string golden(std::string_view name) {
    return read_file(stdfs::path(VORN_SOURCE_DIR) / "tests" / "agent" / "golden" / name);
}

struct PromptCase {
    const char* name;
    bool chinese;
    bool with_bash;
    const char* file;
    std::size_t lines;
};

class SystemPrompt : public ::testing::TestWithParam<PromptCase> {};
TEST_P(SystemPrompt, MatchesTheTemplate) {
    vorn::test::TempHome home;
    const stdfs::path bin = home.path() / "bin";
    stdfs::create_directories(bin);
    if (GetParam().with_bash) {
        std::ofstream(bin / "bash") << "#!/bin/sh\n";
        ::chmod((bin / "bash").c_str(), 0755);
    }
    PromptInputs in;
    in.chinese = GetParam().chinese;
    in.work_dir = "/tmp/cfg/projects/demo";
    in.projects_dir = "/tmp/cfg/projects";
    in.config_dir = "/tmp/cfg";
    in.place = "PLACE";
    in.persona_block = "PERSONA";
    in.runtime_block = "RUNTIME";
    in.bash = find_bash(bin.string()).has_value();
    const std::string prompt = system_prompt(in);
    EXPECT_EQ(prompt, golden(GetParam().file));
    // The template's own lines, the capability text's four extra lines aside.
    EXPECT_EQ(static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), '\n')) + 1 - 4, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemPrompt,
                         ::testing::Values(PromptCase{"ChineseBash", true, true, "system_prompt_zh_bash.txt", 39},
                                           PromptCase{"ChineseSh", true, false, "system_prompt_zh_sh.txt", 39},
                                           PromptCase{"EnglishBash", false, true, "system_prompt_en_bash.txt", 38},
                                           PromptCase{"EnglishSh", false, false, "system_prompt_en_sh.txt", 38}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- support rules ----

TEST(ExtractReplyText, Places) {
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"message":{"content":"  ","reasoning":"Done."}}]})")), "Done.");
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"message":{"content":[{"text":"Hel"},{"text":"lo"}]}}]})")),
              "Hello");
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"text":5}]})")), std::nullopt);
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"message":{"content":"<think>x</think>"},"text":"t"}]})")),
              "t");
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"message":{"content":"Thinking:\nplan\nAnswer:\nok"}}]})")),
              "ok");
    EXPECT_EQ(extract_reply_text(parse(R"({"choices":[{"message":{"reasoning_content":" rc "}}]})")), "rc");
}

TEST(AuthModeWord, Table) {
    EXPECT_EQ(parse_auth_mode(std::nullopt), AuthMode::Ask);
    for (auto w : {"  TRUE ", "1", "on", "yes", "auto", "full", "complete"}) EXPECT_EQ(parse_auth_mode(w), AuthMode::Auto) << w;
    for (auto w : {"Trusted", "yolo", "BYPASS"}) EXPECT_EQ(parse_auth_mode(w), AuthMode::Trusted) << w;
    for (auto w : {"askme", "2", "ask", "safe", "0", ""}) EXPECT_EQ(parse_auth_mode(w), AuthMode::Ask) << w;
}

TEST(RanEvent, CopiesTheStep) {
    MeStep s{"ls", "out", -1, true, true, "verify write"};
    EXPECT_EQ(ran_step_event(s), (StepEvent{"ran", "verify write", "ls", "out", -1, true}));
    EXPECT_EQ(exit_code_text(-1), "-1");
    EXPECT_EQ(exit_code_text(std::nullopt), "?");
    EXPECT_EQ(exit_code_text(0), "0");
}

TEST(FindBash, SearchesThePathForBashOnly) {
    vorn::test::TempHome home;
    const stdfs::path a = home.path() / "a", b = home.path() / "b";
    stdfs::create_directories(a);
    stdfs::create_directories(b);
    std::ofstream(a / "bash.exe") << "x";
    ::chmod((a / "bash.exe").c_str(), 0755);
    std::ofstream(a / "bash") << "not executable";
    ::chmod((a / "bash").c_str(), 0644);
    EXPECT_EQ(find_bash(a.string()), std::nullopt);
    std::ofstream(b / "bash") << "#!/bin/sh\n";
    ::chmod((b / "bash").c_str(), 0755);
    EXPECT_EQ(find_bash(a.string() + ":" + b.string()), b / "bash");
    EXPECT_EQ(find_bash(""), std::nullopt);
}

// ---- context blocks ----

std::vector<std::string> names(std::string_view prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
}

TEST(LocalFacts, EmptyListsAndCounts) {
    EXPECT_EQ(local_facts_block(false, {}, {}, {}, {}).substr(0, 140),
              std::string("[Local facts (provided by the app, do not guess)]\n- Known clients (0): none\n- Taken over: "
                          "none\n- Local skills (0): none\n- Skill repos (0): none\n")
                  .substr(0, 140));
    const std::string zh = local_facts_block(true, {}, {}, {}, {});
    EXPECT_TRUE(zh.starts_with("【本机事实（程序提供，不要凭记忆猜）】\n- 已知客户端 0 个：暂无\n- 已接管：未接管任何客户端\n- "
                               "本地技能 0 个：暂无\n- 技能仓库 0 个：暂无\n【管理类意图路由】\n"));
    EXPECT_TRUE(zh.ends_with("没有匹配到管理意图时正常聊天，不要输出任何标记。"));
    EXPECT_EQ(std::count(zh.begin(), zh.end(), '\n'), 17);

    const std::string en = local_facts_block(false, names("c", 24), {"codex"}, names("s", 3), names("r", 7));
    EXPECT_NE(en.find("- Known clients (24): c1 / c2 / c3 / c4 / c5 / c6 / c7 / c8 / c9 / c10 / c11 / c12 … +12\n"),
              std::string::npos);
    EXPECT_NE(en.find("- Taken over: codex\n"), std::string::npos);
    EXPECT_NE(en.find("- Local skills (3): s1 / s2 / s3\n"), std::string::npos);
    EXPECT_NE(en.find("- Skill repos (7): r1 / r2 / r3 / r4 / r5 … +2\n"), std::string::npos);
    EXPECT_TRUE(en.ends_with("For normal conversation, emit no token at all."));
}

vorn::routing::ProviderConfig provider(std::string name, bool enabled, std::string model = "") {
    vorn::routing::ProviderConfig p;
    p.name = std::move(name);
    p.enabled = enabled;
    p.model_name = std::move(model);
    return p;
}

TEST(RuntimeSnapshot, FromTheTrafficView) {
    vorn::gateway::TrafficView view;
    view.total_requests = 9;
    view.today_requests = 4;
    view.avg_latency_ms = 120;
    view.active_requests = 1;
    view.fail_rate_percent = 12.345f;
    view.recent_channels = {{"ok", 5, 0, 0, 0, "", {}}, {"beta", 3, 2, 0, 0, "", {}}, {"alpha", 1, 1, 0, 0, "", {}}};
    std::vector<vorn::routing::ProviderConfig> providers{provider("A", true, " gpt "), provider("B", false),
                                                        provider("C", true)};
    auto snap = build_runtime_snapshot("http://127.0.0.1:8787", providers, &providers[0], view, "/logs/vorn.log");
    EXPECT_EQ(snap.failing_channels, (std::vector<std::string>{"beta 2/3", "alpha 1/1"}));
    EXPECT_EQ(snap.model_name, "gpt");
    EXPECT_EQ(snap.provider_name, "A");
    EXPECT_EQ(snap.enabled_upstreams, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(snap.upstream_total, 3u);
    EXPECT_EQ(snap.log_file, "/logs/vorn.log");
    EXPECT_EQ(snap.total_requests, 9u);
    EXPECT_EQ(snap.today_requests, 4u);
    EXPECT_EQ(snap.avg_latency_ms, 120u);
    EXPECT_EQ(snap.active_requests, 1u);

    EXPECT_EQ(gateway_runtime_block(false, snap),
              "\n[Gateway runtime (live, from the app)]\n"
              "- Listening: http://127.0.0.1:8787\n"
              "- Current model: gpt（A）\n"
              "- Enabled upstreams 2/3: A / C\n"
              "- Traffic: 9 requests this run (4 today), 12.3% failed, avg 120 ms, 1 in flight\n"
              "- Channels with failures: beta 2/3 / alpha 1/1\n"
              "- Log file: /logs/vorn.log\n"
              "When asked about errors, connection problems or slowness, check these numbers first, then tail -n 80 "
              "the log file for the real error and attribute it by request_id; do not guess.\n");

    vorn::routing::ProviderConfig unnamed = provider("", true);
    auto bare = build_runtime_snapshot("", {unnamed}, &unnamed, vorn::gateway::TrafficView{}, "");
    EXPECT_EQ(bare.model_name, "orvel");
    const std::string zh = gateway_runtime_block(true, bare);
    EXPECT_NE(zh.find("- 监听：暂无\n- 当前模型：orvel\n"), std::string::npos);
    EXPECT_NE(zh.find("- 流量：本次运行还没有请求\n"), std::string::npos);
    EXPECT_NE(zh.find("- 日志文件：暂无\n"), std::string::npos);
    auto none = build_runtime_snapshot("x", {}, nullptr, vorn::gateway::TrafficView{}, "");
    EXPECT_EQ(none.model_name, "");
    EXPECT_NE(gateway_runtime_block(false, none).find("- Current model: none\n"), std::string::npos);

    std::vector<vorn::routing::ProviderConfig> fourteen;
    for (int i = 1; i <= 14; ++i) fourteen.push_back(provider("p" + std::to_string(i), true));
    auto many = build_runtime_snapshot("x", fourteen, nullptr, vorn::gateway::TrafficView{}, "");
    EXPECT_NE(gateway_runtime_block(false, many).find(
                  "- Enabled upstreams 14/14: p1 / p2 / p3 / p4 / p5 / p6 / p7 / p8 / p9 / p10 / p11 / p12 … +2\n"),
              std::string::npos);
}

TEST(MatchedSkills, Matching) {
    const stdfs::path folder = "/store/skills";
    std::vector<LocalSkill> skills{
        {"pdf-f", "pdf", {"pdf", "   "}, "Read PDF files"},
        {"x-f", "X", {}, std::nullopt},
        {"draw-f", "Draw", {"sketch"}, std::nullopt},
    };
    EXPECT_EQ(matched_skills_block(false, "  ", skills, folder), "");
    EXPECT_EQ(matched_skills_block(false, "Please open this PDF and X it", skills, folder),
              "\n[Matched skills (read-only hint; cat SKILL.md to follow steps)]\n"
              "- pdf | triggers: pdf | Read PDF files | /store/skills/pdf-f/SKILL.md\n");
    EXPECT_EQ(matched_skills_block(true, "draw me a SKETCH", skills, folder),
              "\n【命中技能（只读提示；可 cat SKILL.md 执行步骤）】\n"
              "- Draw｜触发：sketch｜｜/store/skills/draw-f/SKILL.md\n");
    EXPECT_EQ(matched_skills_block(false, "nothing here", skills, folder), "");

    std::vector<LocalSkill> five;
    for (std::string n : {"e", "c", "a", "d", "b"}) five.push_back({n + "-f", n, {"go"}, repeat("d", 130)});
    const std::string block = matched_skills_block(false, "go", five, folder);
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 5);
    EXPECT_NE(block.find("- a | triggers: go | " + repeat("d", 120) + " | /store/skills/a-f/SKILL.md\n"),
              std::string::npos);
    EXPECT_NE(block.find("- c |"), std::string::npos);
    EXPECT_EQ(block.find("- d |"), std::string::npos);
}

// ---- mini games and images ----

TEST(MiniGames, Choice) {
    auto snake = mini_game_for("写个贪吃蛇");
    ASSERT_TRUE(snake);
    EXPECT_EQ(snake->file_name, "snake.html");
    EXPECT_NE(snake->html.find("Score: 0 · ←→↑↓ · Space restart"), std::string_view::npos);
    EXPECT_FALSE(mini_game_for("贪吃蛇"));
    auto tetris = mini_game_for("make me a Tetris HTML page");
    ASSERT_TRUE(tetris);
    EXPECT_EQ(tetris->file_name, "tetris.html");
    EXPECT_NE(tetris->html.find("Score: 0 · ←→ move · ↑ rotate · ↓ soft · Space hard"), std::string_view::npos);
    auto english = mini_game_for("open a SNAKE game");
    ASSERT_TRUE(english);
    EXPECT_EQ(english->file_name, "snake.html");
    EXPECT_FALSE(mini_game_for("贪吃蛇 和 tetris"));
    EXPECT_EQ(mini_game_for("俄罗斯方块小游戏")->file_name, "tetris.html");
    for (auto page : {snake->html, tetris->html}) {
        EXPECT_EQ(page.find("http://"), std::string_view::npos);
        EXPECT_EQ(page.find("https://"), std::string_view::npos);
        EXPECT_EQ(page.find("src="), std::string_view::npos);
    }
}

TEST(Images, Validation) {
    EXPECT_EQ(validate_images(std::nullopt).value(), std::vector<MeImage>{});
    std::vector<MeImage> four(4, MeImage{"bad/type", ""});
    EXPECT_EQ(validate_images(four).error().message, "一次最多贴 3 张图");
    EXPECT_EQ(validate_images(std::vector<MeImage>{{" IMAGE/JPG ", "QUJD"}}).value(),
              (std::vector<MeImage>{{"image/jpeg", "QUJD"}}));
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/bmp", "QUJD"}}).error().message, "不支持的图片类型：image/bmp");
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/png", " \r\n "}}).error().message, "图片内容是空的");
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/png", "data:image/png;base64,QUJD"}}).error().message,
              "图片数据不是合法的 base64");
    std::string lines;
    for (int i = 0; i < 3; ++i) lines += std::string(76, 'A') + "\r\n";
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/gif", lines}}).value()[0].data, std::string(228, 'A'));
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/gif", "QU\tJD"}}).error().message, "图片数据不是合法的 base64");
    EXPECT_EQ(validate_images(std::vector<MeImage>{{"image/webp", std::string(2796204, 'A')}}).error().message,
              "单张图请控制在 2MB 以内");
    EXPECT_TRUE(validate_images(std::vector<MeImage>{{"image/webp", std::string(2796203, 'A')}}));
}

// ---- persona answer ----

class PersonaReply : public vorn::test::TempHomeTest {
protected:
    void SetUp() override { stdfs::create_directories(config_dir()); }
    stdfs::path memory_file() const { return config_dir() / "me-memory.json"; }
};

TEST_F(PersonaReply, GenderQuestionAnswersAndRemembersOnce) {
    vorn::core::time::ManualClock clock;
    auto en = persona_reply(config_dir(), "are you a boy or girl?", false, clock);
    EXPECT_EQ(en, "I'm Pomi, the agent living in your home — no gender. I hope to become what you like; you can also "
                  "shape my personality.");
    ASSERT_TRUE(stdfs::exists(memory_file()));
    SoulMemory m = load_agent_memory(config_dir());
    EXPECT_TRUE(m.gender_stance_saved);
    const std::string intro = "波米我是住在你家的智能体哦，不分男女的，希望我能成为你喜欢的样子，你也可以定义我的性格。";
    EXPECT_EQ(m.notes, std::vector<std::string>{intro});

    auto zh = persona_reply(config_dir(), "你是男生还是女生", true, clock);
    EXPECT_EQ(zh, intro);
    EXPECT_EQ(load_agent_memory(config_dir()).notes, std::vector<std::string>{intro});

    // Longer than 40 characters: the memory is touched, no direct answer.
    auto long_question = persona_reply(config_dir(), "I was wondering, just out of curiosity: are you male?", false, clock);
    EXPECT_EQ(long_question, std::nullopt);
}

TEST_F(PersonaReply, NoCueLeavesTheFileAlone) {
    vorn::core::time::ManualClock clock;
    ASSERT_TRUE(persona_reply(config_dir(), "以后请你以后叫我老板", true, clock) == std::nullopt);
    const std::string before = read_file(memory_file());
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(persona_reply(config_dir(), "list the files", true, clock), std::nullopt);
    EXPECT_EQ(read_file(memory_file()), before);
    vorn::test::TempHome other;
    stdfs::create_directories(other.config_dir());
    EXPECT_EQ(persona_reply(other.config_dir(), "hello there", false, clock), std::nullopt);
    EXPECT_FALSE(stdfs::exists(other.config_dir() / "me-memory.json"));
}

}  // namespace
