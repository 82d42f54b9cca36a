// Shell blocks, reasoning removal and the reply phrase tests.

#include <gtest/gtest.h>

#include "agent/model/reasoning.hpp"
#include "agent/model/reply_phrases.hpp"
#include "agent/model/shell_block.hpp"
#include "core/json/parse.hpp"

namespace {

using namespace vorn::agent;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

vorn::core::json::Value parse(std::string_view text) { return vorn::core::json::parse_value(text).value(); }

// ---- shell blocks ----

TEST(ShellBlock, TakesTheFirstBlockFromTheOriginalText) {
    auto block = take_shell_block("Text\n```Bash\nls\n```\nmore");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->command, "ls\n");
    EXPECT_EQ(block->rest, "Text\n\nmore");
}

TEST(ShellBlock, Tags) {
    auto shell = take_shell_block("```shell\npwd\n```");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->command, "pwd\n");
    auto ps = take_shell_block("a ```powershell\nGet-Item x\n``` b");
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->command, "Get-Item x\n");
    EXPECT_EQ(ps->rest, "a  b");
    EXPECT_FALSE(take_shell_block("```python\nprint(1)\n```"));
    EXPECT_FALSE(take_shell_block("```\nls\n```"));
    auto same_line = take_shell_block("```bash ls -la```");
    ASSERT_TRUE(same_line);
    EXPECT_EQ(same_line->command, " ls -la");
    auto second = take_shell_block("```sh\na\n```\n```bash\nb\n```");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->command, "a\n");
    EXPECT_EQ(second->rest, "\n```bash\nb\n```");
}

TEST(ShellBlock, Unclosed) {
    EXPECT_TRUE(has_unclosed_shell_block("Here:\n```bash\nls -la\n"));
    EXPECT_FALSE(take_shell_block("Here:\n```bash\nls -la\n"));
    EXPECT_FALSE(has_unclosed_shell_block("```bash\nls\n```"));
    EXPECT_FALSE(has_unclosed_shell_block("no block"));
}

// ---- reasoning ----

struct StripCase {
    const char* name;
    std::string in;
    std::string out;
};

class StripReasoning : public ::testing::TestWithParam<StripCase> {};
TEST_P(StripReasoning, LeavesTheAnswer) { EXPECT_EQ(strip_reasoning(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StripReasoning,
    ::testing::Values(
        StripCase{"ExactBlock", "<think>plan</think>The answer", "The answer"},
        StripCase{"Unclosed", "  Before <think>never closed", "Before"},
        StripCase{"CapitalsSwallowLineBreaks", "<THINK>x</THINK>\n\nAnswer", "Answer"},
        StripCase{"LineBreaksStayAfterExactBlock", "a<think>x</think>\n\nb", "a\n\nb"},
        StripCase{"LeadingBreaksTrimmed", "<think>x</think>\n\nb", "b"},
        StripCase{"OtherTags", "<reasoning>r</reasoning>A<redacted_reasoning>q</redacted_reasoning>B<thinking>t</thinking>C",
                  "ABC"},
        StripCase{"Headings", "Thinking:\nstep one\nstep two\nAnswer:\nThe last line", "The last line"},
        StripCase{"ChineseHeadingUntilFence", "思考：\n想一想\n\n```bash\nls\n```\n好了",
                  "```bash\nls\n```\n好了"},
        StripCase{"ThinkingProcess", "Thinking process (draft)\nx\nResponse:\nok", "ok"},
        StripCase{"OnlyReasoning", "<think>all of it</think>", ""},
        StripCase{"CrLf", "Reasoning:\r\nx\r\nFinal answer:\r\ny\r\n", "y"},
        StripCase{"Untouched", "plain text\nline two", "plain text\nline two"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReasoningDelta, Pointers) {
    EXPECT_EQ(reasoning_delta(parse(R"({"choices":[{"delta":{"reasoning":"","reasoning_content":"rc"}}]})")), "rc");
    EXPECT_EQ(reasoning_delta(parse(R"({"choices":[{"delta":{"reasoning":["a",{"text":"b"},3]}}]})")), "ab");
    EXPECT_EQ(reasoning_delta(parse(R"({"choices":[{"message":{"reasoning_content":"m"}}]})")), "m");
    EXPECT_EQ(reasoning_delta(parse(R"({"choices":[{"delta":{"content":"x"}}]})")), std::nullopt);
    EXPECT_EQ(reasoning_delta(parse(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"t"}})")),
              "t");
    EXPECT_EQ(reasoning_delta(parse(R"({"type":"content_block_delta","delta":{"type":"thinking_delta"}})")),
              std::nullopt);
    EXPECT_EQ(reasoning_delta(parse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}})")),
              std::nullopt);
}

// ---- phrase tests ----

TEST(ReplyTests, ToolCallMarkup) {
    EXPECT_TRUE(has_tool_call_markup("<|tool_call_start|>"));
    EXPECT_TRUE(has_tool_call_markup("Write(path=\"a\")"));
    EXPECT_TRUE(has_tool_call_markup("apply_patch(x)"));
    EXPECT_FALSE(has_tool_call_markup("a tool call"));
}

TEST(ReplyTests, Intent) {
    EXPECT_TRUE(announces_intent("OK, I'LL CREATE the page."));
    EXPECT_TRUE(announces_intent("我先看看"));
    EXPECT_FALSE(announces_intent(std::string(194, 'x') + "i will"));
    EXPECT_TRUE(announces_intent(std::string(100, 'x') + "i will"));
    EXPECT_FALSE(announces_intent("let me do it\n```bash\nls\n```"));
    EXPECT_TRUE(announces_intent(repeat("字", 300) + "写个"));  // a strong phrase at any length
    EXPECT_FALSE(announces_intent("The answer is 42."));
}

TEST(ReplyTests, Completion) {
    EXPECT_TRUE(claims_completion("ALL DONE"));
    EXPECT_TRUE(claims_completion("已完成"));
    EXPECT_TRUE(claims_completion("✅ yes"));
    EXPECT_FALSE(claims_completion("已完成\n```bash\nls\n```"));
    EXPECT_FALSE(claims_completion("done"));
}

TEST(ReplyTests, SafetyLabels) {
    EXPECT_TRUE(is_safety_label_line("  USER SAFETY: safe"));
    EXPECT_FALSE(is_safety_label_line("Safety: ok"));
    EXPECT_TRUE(is_only_safety_labels("User Safety: safe\n\nResponse Safety: safe"));
    EXPECT_FALSE(is_only_safety_labels("User Safety: safe\nHello"));
    EXPECT_FALSE(is_only_safety_labels(" \n "));
}

TEST(ReplyTests, PretendsOrOffers) {
    EXPECT_TRUE(pretends_or_offers("好的，我记住了"));
    EXPECT_FALSE(pretends_or_offers("好的，我记住了\n```bash\nls\n```"));
    EXPECT_TRUE(pretends_or_offers("收到，我会记住"));
    std::string long_ack = "收到" + repeat("好", 100) + "记住";  // 104 characters
    EXPECT_FALSE(pretends_or_offers(long_ack));
    EXPECT_TRUE(pretends_or_offers("HERE'S THE GIST: short"));
    EXPECT_FALSE(pretends_or_offers("here's the gist" + std::string(320, 'x')));
    EXPECT_TRUE(pretends_or_offers("Let me know if you want more"));
    EXPECT_TRUE(pretends_or_offers("需要完整版再说"));
    EXPECT_FALSE(pretends_or_offers("The file has 3 lines."));
}

TEST(ReplyTests, CleanReply) {
    EXPECT_EQ(clean_reply("Done.\nexit: 0\n=== a.txt ===\n搞定"), "Done.");
    EXPECT_EQ(clean_reply("- ok"), "- ok");
    EXPECT_EQ(clean_reply("- a long list item\nkeep"), "keep");
    EXPECT_EQ(clean_reply("drwxr-xr-x 2 user\nx"), "x");
    EXPECT_EQ(clean_reply("Don't worry about it"), "Don't worry about it");
    EXPECT_EQ(clean_reply("don't worry about it"), "");
    EXPECT_EQ(clean_reply("a\n---\ntotal 8\n-rw x\nResponse Safety: ok\nb\n\nc"), "a\nb\n\nc");
    EXPECT_EQ(clean_reply("<think>x</think>ok\r\nfine"), "ok\nfine");
    EXPECT_EQ(clean_reply("Files are READY now"), "");
}

TEST(ReplyTests, LanguageCounts) {
    ScriptCounts c = count_cjk_and_latin("hello 你好");
    EXPECT_EQ(c.cjk, 2u);
    EXPECT_EQ(c.latin, 5u);
    auto user = [](std::string text) { return MeMessage{"1-0", "user", std::move(text), {}, {}, 1}; };
    EXPECT_FALSE(user_writes_chinese({user("hello 你好")}));
    EXPECT_TRUE(user_writes_chinese({user("你好")}));
    EXPECT_TRUE(user_writes_chinese({}));
    EXPECT_TRUE(user_writes_chinese({user("  ")}));
    EXPECT_TRUE(user_writes_chinese({user("ab 你好"), MeMessage{"2-1", "assistant", "english only", {}, {}, 2}}));
    EXPECT_FALSE(user_writes_chinese({user("123")}));
    EXPECT_EQ(count_cjk_and_latin("\u3400\u9fff\uf900\u3000x").cjk, 3u);
}

TEST(ReplyTests, StopReply) {
    EXPECT_EQ(stop_reply(false, "Part one\n"), "Part one\n\n\u2014 All right, I'll stop.");
    EXPECT_EQ(stop_reply(false, std::nullopt), "All right, I'll stop.");
    EXPECT_EQ(stop_reply(true, "exit: 0"), "好，我先停下。");
    EXPECT_EQ(stop_reply(true, "一半"), "一半\n\n\u2014 好，我先停下。");
}

TEST(ReplyTests, CommandPathArgs) {
    using V = std::vector<std::string>;
    EXPECT_EQ(command_path_args("cat > out.txt <<EOF"), (V{">", "out.txt"}));
    EXPECT_EQ(command_path_args("A=1 cp -r a b"), (V{"cp", "a", "b"}));
    EXPECT_EQ(command_path_args("cp x=1 ./y=2 '/z' \"\""), (V{"./y=2", "/z"}));
    EXPECT_EQ(command_path_args("touch\u3000a\u00a0b"), (V{"a", "b"}));
}

struct ConfirmCase {
    const char* name;
    std::string message;
    ConfirmReply reply;
};

class Confirmation : public ::testing::TestWithParam<ConfirmCase> {};
TEST_P(Confirmation, Reads) { EXPECT_EQ(classify_confirmation(GetParam().message), GetParam().reply); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Confirmation,
    ::testing::Values(ConfirmCase{"OkBang", "ok!", {ConfirmKind::Approve, ""}},
                      ConfirmCase{"GoAhead", "  Go Ahead. ", {ConfirmKind::Approve, ""}},
                      ConfirmCase{"Chinese", "写吧！", {ConfirmKind::Approve, ""}},
                      ConfirmCase{"DontBang", "don't!", {ConfirmKind::Decline, ""}},
                      ConfirmCase{"Cancel", "取消。", {ConfirmKind::Decline, ""}},
                      ConfirmCase{"OtherChinese", "再想想。", {ConfirmKind::Other, "再想想。"}},
                      ConfirmCase{"Empty", "", {ConfirmKind::Other, ""}},
                      ConfirmCase{"FullStopOnly", "。", {ConfirmKind::Other, "。"}},
                      ConfirmCase{"UnicodeLower", "ＹＥＳ", {ConfirmKind::Other, "ＹＥＳ"}},
                      ConfirmCase{"Sentence", "yes please", {ConfirmKind::Other, "yes please"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
