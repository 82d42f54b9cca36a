// Whole chat-completions answers -> Responses objects.

#include <gtest/gtest.h>

#include <string>

#include "core/time/clock.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "adapters/responses_chat/request.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "responses_log_capture.hpp"

namespace rc = vorn::adapters::responses_chat;
namespace json = vorn::core::json;
using vorn::tests::LogCapture;

namespace {

const vorn::core::time::ManualClock kClock{vorn::core::time::from_ms(1700000000123)};

std::string failed(std::string_view message) {
    return R"({"created_at":1700000000,"error":{"code":null,"message":")" + std::string(message) +
           R"(","param":null,"type":"upstream_error"},"id":"vorn-resp-error","incomplete_details":null,"model":"gpt","object":"response","output":[],"output_text":"","parallel_tool_calls":false,"status":"failed","store":false,"tool_choice":"auto","usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}})";
}

rc::ResponsesRequestContext context_for(std::string_view request) {
    auto converted = rc::responses_to_chat(request, "up", std::nullopt);
    EXPECT_TRUE(converted);
    return converted->context;
}

}  // namespace

TEST(ResponsesAnswer, GoldenCompletedResponse) {
    std::string out = rc::chat_completion_to_response(
        R"({"id":"chatcmpl-1","choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
        "gpt", {}, kClock);
    EXPECT_EQ(out,
              R"({"created_at":1700000000,"error":null,"id":"chatcmpl-1","incomplete_details":null,"model":"gpt","object":"response","output":[{"content":[{"text":"ok","type":"output_text"}],"id":"msg_chatcmpl-1","role":"assistant","status":"completed","type":"message"}],"output_text":"ok","parallel_tool_calls":false,"status":"completed","store":false,"tool_choice":"auto","usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15}})");
}

TEST(ResponsesAnswer, FailuresAreNeverSuccesses) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
        const char* warning;
    };
    const Case cases[] = {
        {"white space only", " \n\t", failed("上游返回空响应体"), "上游返回空响应体，降级为 Responses failed 而非伪装成功"},
        {"code without choices", R"({"code":1})", failed("上游返回错误响应"),
         "上游 Chat 错误体转为 Responses failed，避免客户端按成功解析"},
        {"error object with message", R"({"error":{"message":"bad key","type":"x"}})", failed("bad key"),
         "上游 Chat 错误体转为 Responses failed，避免客户端按成功解析"},
        {"error string", R"({"error":"quota"})", failed("quota"), "上游 Chat 错误体转为 Responses failed，避免客户端按成功解析"},
        {"error true", R"({"error":true,"choices":[]})", failed("上游返回错误响应"),
         "上游 Chat 错误体转为 Responses failed，避免客户端按成功解析"},
        {"empty choices", R"({"choices":[]})", failed("上游返回空 choices / 无有效内容"),
         "上游返回空 choices，降级为 Responses failed 而非伪装 completed"},
        {"error false is no error", R"({"error":false})", failed("上游返回空 choices / 无有效内容"),
         "上游返回空 choices，降级为 Responses failed 而非伪装 completed"},
        {"array body", R"([1])", failed("上游返回空 choices / 无有效内容"),
         "上游返回空 choices，降级为 Responses failed 而非伪装 completed"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(rc::chat_completion_to_response(c.body, "gpt", {}, kClock), c.expected) << c.name;
        EXPECT_EQ(log.count(c.warning), 1u) << c.name;
    }
    LogCapture log;
    std::string out = rc::chat_completion_to_response("upstream timeout", "gpt", {}, kClock);
    auto v = json::parse(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pointer("/status")->as_string(), "failed");
    EXPECT_TRUE(v->pointer("/error/message")->as_string().starts_with("上游返回非法 JSON："));
    EXPECT_EQ(log.count("上游返回非法 JSON，降级为 Responses failed 而非伪装成功"), 1u);
}

TEST(ResponsesAnswer, OutputItems) {
    struct Case {
        const char* name;
        std::string request;  // the Responses request whose context the answer reads
        bool command_mode;
        std::string body;
        std::string output;  // expected "output", compact sorted
        std::string output_text;
    };
    const Case cases[] = {
        {"message without members", "", false, R"({"choices":[{}]})",
         R"([{"content":[{"text":"","type":"output_text"}],"id":"msg_vorn-resp","role":"assistant","status":"completed","type":"message"}])",
         ""},
        {"reasoning only is also the answer", "", false,
         R"({"id":"r","choices":[{"message":{"content":"","reasoning_content":"think"}}]})",
         R"([{"id":"rs_r","summary":[{"text":"think","type":"summary_text"}],"type":"reasoning"},{"content":[{"text":"think","type":"output_text"}],"id":"msg_r","role":"assistant","status":"completed","type":"message"}])",
         "think"},
        {"content parts are joined", "", false,
         R"({"id":"r","choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":"b"},"c"]}}]})",
         R"([{"content":[{"text":"ab","type":"output_text"}],"id":"msg_r","role":"assistant","status":"completed","type":"message"}])",
         "ab"},
        {"tool calls with and without ids", R"({"tools":[{"type":"function","name":"f"}]})", false,
         R"({"id":"r","choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"f","arguments":{"b":1,"a":2}}},{"id":"c9","function":{"name":"f"}}]}}]})",
         R"([{"arguments":"{\"a\":2,\"b\":1}","call_id":"call","id":"fc_call_0","name":"f","status":"completed","type":"function_call"},{"arguments":"{}","call_id":"c9","id":"fc_c9_1","name":"f","status":"completed","type":"function_call"}])",
         ""},
        {"namespaced call maps back to the client name",
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}]})", false,
         R"({"id":"r","choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"files__read","arguments":"{}"}}]}}]})",
         R"([{"arguments":"{}","call_id":"c","id":"fc_c_0","name":"read","status":"completed","type":"function_call"}])", ""},
        {"top-level a__b beside namespace a with b: each call to its own tool",
         R"({"tools":[{"type":"function","name":"files__read"},{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}]})",
         false,
         R"({"id":"r","choices":[{"message":{"tool_calls":[{"id":"x","function":{"name":"files__read","arguments":"{}"}},{"id":"y","function":{"name":"files__read__2","arguments":"{}"}}]}}]})",
         R"([{"arguments":"{}","call_id":"x","id":"fc_x_0","name":"files__read","status":"completed","type":"function_call"},{"arguments":"{}","call_id":"y","id":"fc_y_1","name":"read","status":"completed","type":"function_call"}])",
         ""},
        {"undeclared shell is a custom tool", "", false,
         R"({"id":"r","choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"shell","arguments":"{\"input\":\"ls\"}"}},{"id":"b","function":{"name":"exec","arguments":" echo "}}]}}]})",
         R"([{"call_id":"a","id":"ctc_a_0","input":"ls","name":"shell","status":"completed","type":"custom_tool_call"},{"call_id":"b","id":"ctc_b_1","input":"echo","name":"exec","status":"completed","type":"custom_tool_call"}])",
         ""},
        {"declared custom tool", R"({"tools":[{"type":"custom","name":"apply_patch"}]})", false,
         R"({"id":"r","choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"apply_patch","arguments":"{\"input\":{\"k\":1}}"}}]}}]})",
         R"([{"call_id":"a","id":"ctc_a_0","input":"{\"k\":1}","name":"apply_patch","status":"completed","type":"custom_tool_call"}])",
         ""},
        {"command mode turns blocks into calls", R"({"tools":[{"type":"function","name":"exec_command"}]})", true,
         R"({"id":"r","choices":[{"message":{"content":"run [[VORN_CMD]]{\"name\":\"shell_command\",\"arguments\":{\"command\":\"ls\"}}[[/VORN_CMD]]"}}]})",
         R"([{"content":[{"text":"当前模型不支持函数调用，已切换命令模式 / Function calling unsupported; switched to command mode.\nrun","type":"output_text"}],"id":"msg_r","role":"assistant","status":"completed","type":"message"},{"arguments":"{\"command\":\"ls\"}","call_id":"r_cmd_0","id":"fc_r_cmd_0","name":"exec_command","status":"completed","type":"function_call"}])",
         "当前模型不支持函数调用，已切换命令模式 / Function calling unsupported; switched to command mode.\nrun"},
        {"command mode drops its calls beside native calls", R"({"tools":[{"type":"function","name":"f"}]})", true,
         R"({"id":"r","choices":[{"message":{"content":"[[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]]","tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})",
         R"([{"content":[{"text":"当前模型不支持函数调用，已切换命令模式 / Function calling unsupported; switched to command mode.","type":"output_text"}],"id":"msg_r","role":"assistant","status":"completed","type":"message"},{"arguments":"{}","call_id":"a","id":"fc_a_0","name":"f","status":"completed","type":"function_call"}])",
         "当前模型不支持函数调用，已切换命令模式 / Function calling unsupported; switched to command mode."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        rc::ResponsesRequestContext ctx = context_for(c.request);
        ctx.command_mode = c.command_mode;
        auto v = json::parse(rc::chat_completion_to_response(c.body, "gpt", ctx, kClock));
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->find("status")->as_string(), "completed") << c.name;
        EXPECT_EQ(json::write(*v->find("output"), json::Style::Sorted), c.output) << c.name;
        EXPECT_EQ(v->find("output_text")->as_string(), c.output_text) << c.name;
    }
}

TEST(ResponsesAnswer, ReasoningFallbackWarnsWithLength) {
    LogCapture log;
    rc::chat_completion_to_response(R"({"choices":[{"message":{"reasoning":"think"}}]})", "gpt", {}, kClock);
    auto e = log.find("codex non-stream: only reasoning_content present; also emitting as output_text fallback");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->field("reasoning_len")->as_u64(), 5u);
}

TEST(ResponsesAnswer, Usage) {
    struct Case {
        std::string usage;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5})",
         R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})"},
        {R"({"input_tokens":"10","prompt_tokens":10,"output_tokens":3})",
         R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":3})"},
        {R"({"prompt_tokens":-1,"completion_tokens":2.0})",
         R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"},
        {R"({"prompt_tokens":18446744073709551615,"completion_tokens":2})",
         R"({"input_tokens":18446744073709551615,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(rc::chat_completion_to_response(R"({"choices":[{"message":{"content":"x"}}],"usage":)" + c.usage + "}",
                                                             "gpt", {}, kClock));
        ASSERT_TRUE(v);
        EXPECT_EQ(json::write(*v->find("usage"), json::Style::Sorted), c.expected) << c.usage;
    }
    EXPECT_EQ(json::write(rc::responses_usage(1, 2, true), json::Style::Sorted),
              R"({"input_tokens":1,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":3,"vorn_estimated":true})");
}

TEST(ResponsesAnswer, CustomToolInput) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"  ", ""}, {R"({"input":"ls"})", "ls"}, {R"({"input":[1]})", "[1]"},
        {R"({"other":1})", R"({"other":1})"}, {" echo hi ", "echo hi"}, {"[1]", "[1]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rc::custom_tool_input(in), out) << in;
}
