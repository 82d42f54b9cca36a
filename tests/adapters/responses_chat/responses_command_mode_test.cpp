// Command mode and the chat tool-history repair that the Responses adapter relies on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/common/chat_tool_history.hpp"
#include "adapters/common/command_mode.hpp"
#include "adapters/responses_chat/input_items.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "responses_log_capture.hpp"

namespace common = vorn::adapters::common;
namespace json = vorn::core::json;
using vorn::tests::LogCapture;

namespace {
const std::string kNotice(common::command_mode_notice);
}

TEST(ResponsesCommandMode, TriggerTexts) {
    const std::pair<const char*, bool> cases[] = {
        {"This model does not support tools", true},
        {"Tools are not supported by this model", true},
        {"invalid tool_choice value", true},
        {R"({"error":"\"tools\" is not supported"})", true},
        {"Function Calling is disabled", true},
        {"当前模型不支持工具调用", true},
        {"该模型不支持 function", true},
        {"不支持该参数", false},
        {"Rate limit exceeded, retry later", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(common::error_says_tools_unsupported(text), expected) << text;
}

TEST(ResponsesCommandMode, ShellToolChoice) {
    using S = std::set<std::string>;
    struct Case {
        S declared, custom;
        const char* expected;
    };
    const Case cases[] = {
        {{}, {}, "shell_command"},
        {{"shell", "exec_command"}, {}, "exec_command"},
        {{"apply_patch"}, {"local_shell"}, "local_shell"},
        {{"apply_patch", "Run_Shell_Cmd"}, {}, "Run_Shell_Cmd"},
        {{"read"}, {"my_exec"}, "my_exec"},
        {{"read"}, {"write"}, "shell_command"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::pick_shell_tool(c.declared, c.custom), c.expected);
}

TEST(ResponsesCommandMode, RequestDowngrade) {
    std::string prompt = common::command_mode_prompt("exec");
    std::string quoted = json::quoted(prompt);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 6);
    EXPECT_NE(prompt.find(R"([[VORN_CMD]]{"name":"exec","arguments":{"command":"..."}}[[/VORN_CMD]])"), std::string::npos);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"empty body", "", R"({"messages":[{"content":)" + quoted + R"(,"role":"system"}]})"},
        {"tools and tool_choice removed, others kept",
         R"({"tool_choice":"auto","parallel_tool_calls":true,"messages":[{"role":"user","content":"hi"}],"tools":[1]})",
         R"({"messages":[{"content":)" + quoted + R"(,"role":"system"},{"content":"hi","role":"user"}],"parallel_tool_calls":true})"},
        {"joined to a system message", R"({"messages":[{"role":"system","content":"be brief"}]})",
         R"({"messages":[{"content":)" + json::quoted("be brief\n\n" + prompt) + R"(,"role":"system"}]})"},
        {"system message with array content", R"({"messages":[{"role":"system","content":[{"text":"x"}]}]})",
         R"({"messages":[{"content":)" + quoted + R"(,"role":"system"}]})"},
        {"empty message list", R"({"messages":[]})", R"({"messages":[{"content":)" + quoted + R"(,"role":"system"}]})"},
        {"not an object passes unchanged", "[1, 2]", "[1, 2]"},
    };
    for (const auto& c : cases) {
        auto out = common::downgrade_to_command_mode(c.body, "exec");
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
    EXPECT_FALSE(common::downgrade_to_command_mode("{", "exec"));
    EXPECT_TRUE(common::request_has_tools(R"({"tools":[{}]})"));
    EXPECT_FALSE(common::request_has_tools(R"({"tools":[]})"));
    EXPECT_FALSE(common::request_has_tools("nope"));
}

TEST(ResponsesCommandMode, AnswerScanning) {
    using common::CommandCall;
    struct Case {
        const char* name;
        std::string text;
        std::vector<CommandCall> calls;  // after the shell-name binding to "exec_command"
        std::string visible;
    };
    const Case cases[] = {
        {"two blocks", "a [[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]] b [[VORN_CMD]]{\"name\":\"shell_command\",\"arguments\":{\"command\":\"dir\"}}[[/VORN_CMD]]",
         {{"exec_command", R"({"command":"ls"})"}, {"exec_command", R"({"command":"dir"})"}}, kNotice + "\na  b"},
        {"named block keeps name and whole object", R"([[VORN_CMD]]{"name":" exec ","command":"ls"}[[/VORN_CMD]])",
         {{"exec", R"({"command":"ls","name":" exec "})"}}, kNotice},
        {"bad block skipped", "[[VORN_CMD]]{nope[[/VORN_CMD]]x", {}, kNotice + "\nx"},
        {"non-object block", "[[VORN_CMD]]5[[/VORN_CMD]]", {{"exec_command", "{}"}}, kNotice},
        {"unclosed block ends the scan", "[[VORN_CMD]]{\"command\":\"ls\"}", {}, kNotice + "\n{\"command\":\"ls\"}"},
        {"bash fence", "see\n``` Bash \nls -la\n```\nend", {{"exec_command", R"({"command":"ls -la"})"}}, kNotice + "\nsee\n\nend"},
        {"python fence stays", "```python\nprint(1)\n```", {}, kNotice + "\n```python\nprint(1)\n```"},
        {"fence without info stays", "```\nls\n```", {}, kNotice + "\n```\nls\n```"},
        {"blocks win over fences", "[[VORN_CMD]]{\"cmd\":\"a\"}[[/VORN_CMD]]\n```sh\nb\n```",
         {{"exec_command", R"({"cmd":"a"})"}}, kNotice},
        {"already headed by the notice", kNotice + "\nhi", {}, kNotice + "\nhi"},
        {"two letters", "ok", {}, kNotice + "\nok"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto answer = common::convert_command_mode_answer(c.text, "r1", "exec_command");
        EXPECT_EQ(answer.text, c.visible) << c.name;
        ASSERT_EQ(answer.items.size(), c.calls.size()) << c.name;
        for (std::size_t n = 0; n < c.calls.size(); ++n) {
            const auto& item = answer.items[n];
            EXPECT_EQ(item.get_string("name") ? *item.get_string("name") : "", c.calls[n].name) << c.name;
            EXPECT_EQ(*item.get_string("arguments"), c.calls[n].arguments) << c.name;
            EXPECT_EQ(*item.get_string("call_id"), "r1_cmd_" + std::to_string(n));
            EXPECT_EQ(*item.get_string("id"), "fc_r1_cmd_" + std::to_string(n));
            EXPECT_EQ(*item.get_string("type"), "function_call");
            EXPECT_EQ(*item.get_string("status"), "completed");
        }
    }
    LogCapture log;
    common::parse_command_blocks("[[VORN_CMD]] {bad} [[/VORN_CMD]]");
    auto warn = log.find("命令模式标记内 JSON 无法解析，已跳过");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("payload")->as_string(), "{bad}");
}

TEST(ResponsesToolHistory, CanonicalArguments) {
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "{}"},
        {"[1,2]", R"({"input":[1,2]})"},
        {"not json", R"({"input":"not json"})"},
        {R"( { "b" : 1, "a" : {"d":1,"c":2} } )", R"({"a":{"c":2,"d":1},"b":1})"},
        {R"({"a":1} {"b":2})", R"({"input":"{\"a\":1} {\"b\":2}"})"},
        {"null", R"({"input":null})"},
        {"\"s\"", R"({"input":"s"})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(common::canonicalize_tool_arguments(in), out) << in;
}

TEST(ResponsesToolHistory, Repair) {
    struct Case {
        const char* name;
        std::string messages;
        std::string expected;
        std::size_t demoted;
        const char* warning;
    };
    const Case cases[] = {
        {"object arguments become text", R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":{"a":1}}}]}])",
         R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"a"}]}])", 0,
         "canonicalized tool_calls.function.arguments before upstream chat"},
        {"missing arguments", R"([{"role":"assistant","tool_calls":[{"function":{"name":"f"}}]}])",
         R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"}}]}])", 0,
         "canonicalized tool_calls.function.arguments before upstream chat"},
        {"three pure messages merge",
         R"([{"role":"assistant","content":"","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":null,"tool_calls":[{"id":"2","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":[],"tool_calls":[{"id":"3","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":"t","tool_calls":[{"id":"4","function":{"name":"f","arguments":"{}"}}]}])",
         R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"1"},{"function":{"arguments":"{}","name":"f"},"id":"2"},{"function":{"arguments":"{}","name":"f"},"id":"3"}]},{"content":"t","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"4"}]}])",
         0, "merged consecutive assistant tool_calls messages"},
        {"call without function is demoted", R"([{"role":"assistant","content":"hi","tool_calls":[{"id":"x"}]}])",
         R"([{"content":"hi\n[invalid tool_call dropped: tool arguments=]","role":"assistant"}])", 1,
         "demoted still-invalid tool_calls to assistant text"},
        {"one of two calls demoted", R"([{"role":"assistant","tool_calls":[{"function":{"name":"a","arguments":"{}"}},{"function":{"name":"b","arguments":7}}]}])",
         // pass 1 wraps 7 as {"input":7}, so nothing is demoted
         R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"a"}},{"function":{"arguments":"{\"input\":7}","name":"b"}}]}])",
         0, "canonicalized tool_calls.function.arguments before upstream chat"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto parsed = json::parse(c.messages);
        ASSERT_TRUE(parsed) << c.name;
        json::Array list = parsed->as_array();
        EXPECT_EQ(common::repair_chat_tool_history(list), c.demoted) << c.name;
        EXPECT_EQ(json::write(json::Value(list), json::Style::Sorted), c.expected) << c.name;
        EXPECT_EQ(log.count(c.warning), 1u) << c.name;
    }
}

// The function-call items of command mode and the arguments text of a call item, one row per
// rule.
TEST(FunctionCallItems, CommandsBecomeNumberedCalls) {
    std::vector<common::CommandCall> calls = {{"read", R"({"p":1})"}, {"", "not json"}, {"apply", "{}"}};
    auto items = common::command_mode_calls(calls, "shell", "P", 0);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(json::write(items[0]),
              R"({"arguments":"{\"p\":1}","call_id":"P_cmd_0","id":"fc_P_cmd_0","name":"read","status":"completed","type":"function_call"})");
    EXPECT_EQ(json::write(items[1]),
              R"({"arguments":"not json","call_id":"P_cmd_1","id":"fc_P_cmd_1","name":"shell","status":"completed","type":"function_call"})");
    EXPECT_EQ(*items[2].get_string("call_id"), "P_cmd_2");
    EXPECT_EQ(*items[2].get_string("id"), "fc_P_cmd_2");
    EXPECT_EQ(*common::command_mode_calls(calls, "shell", "Q", 7)[0].get_string("call_id"), "Q_cmd_7");
    EXPECT_TRUE(common::command_mode_calls({}, "shell", "P", 0).empty());
}

TEST(FunctionCallItems, ArgumentsTextOfACallItem) {
    namespace rc = vorn::adapters::responses_chat;
    struct Case {
        const char* rule;
        std::optional<std::string> top;
        const char* item;
        std::optional<std::string> want;
    } cases[] = {
        {"nested object: its compact text, keys ascending", std::nullopt,
         R"({"function":{"arguments":{"b":1,"a":[true, null]}}})", R"({"a":[true,null],"b":1})"},
        {"nested null: {}", std::nullopt, R"({"function":{"arguments":null}})", "{}"},
        {"nested string: itself", std::nullopt, R"({"function":{"arguments":"{\"x\": 1}"}})", R"({"x": 1})"},
        {"nested number: its text", std::nullopt, R"({"function":{"arguments":5}})", "5"},
        {"neither key: no text", std::nullopt, R"({"function":{"name":"f"}})", std::nullopt},
        {"the item's own arguments win", std::string("top"), R"({"function":{"arguments":"nested"}})", "top"},
    };
    for (const auto& c : cases) {
        auto item = json::parse(c.item);
        ASSERT_TRUE(item) << c.rule;
        EXPECT_EQ(rc::call_arguments_text(c.top, *item), c.want) << c.rule;
    }
}
