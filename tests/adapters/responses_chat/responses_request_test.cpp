// Responses request -> chat-completions body: golden bodies and the request context.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/responses_chat/request.hpp"
#include "adapters/responses_chat/tools.hpp"
#include "core/json/parse.hpp"
#include "responses_log_capture.hpp"

namespace rc = vorn::adapters::responses_chat;
using vorn::tests::LogCapture;

namespace {

// One conversion. The model passed in is always "m", and the expected body is compared as plain
// text, so key order and number spelling count: a temperature sent as 0.70 must come out as 0.70,
// not 0.7.
struct RequestCase {
    const char* name;
    std::string body;
    // Limit to fill in when the request sets none; nullopt leaves the body without max_tokens.
    // With 4096, max_output_tokens 100 still gives 100, but a null max_completion_tokens gives
    // 4096 even though the same request carries max_output_tokens 5.
    std::optional<std::uint64_t> default_max;
    std::string expected;
};

// Content expected in the tool message made up for a call that has no output directly behind it.
// It is joined into the expected bodies from outside the raw strings, so a change of wording in
// the converter needs one edit here.
constexpr const char* kSynthetic = "(工具结果缺失，已由 VORN 补齐配对)";

// Builds the body expected when the request yields no message of its own and a lone "ping" is sent
// instead. Keys are in sorted order, so the first fragment goes before "messages" and must end
// with a comma, while the second follows "stream" and must start with one. "parallel_tool_calls"
// sorts between "model" and "stream" and fits neither slot, so the case that expects it spells out
// its whole body.
std::string ping_body(std::string_view extra_before_messages, std::string_view extra_after_stream) {
    return "{" + std::string(extra_before_messages) + R"("messages":[{"content":"ping","role":"user"}],"model":"m","stream":false)" +
           std::string(extra_after_stream) + "}";
}

}  // namespace

// Converts each request and compares the complete body, so an extra, missing or reordered key
// fails the case. The rows run from placeholder messages and token limits through tool choice to
// replayed history, where a call without a result must be given one.
TEST(ResponsesRequest, GoldenBodies) {
    // Two rows show derived values. In the nameless-calls row the list holds two objects and the
    // number 5: the number is dropped, the objects become call_unknown_0 and call_unknown_1, and
    // the arguments text "[1]" is valid JSON but no object, so it is wrapped as {"input":[1]}. In
    // the orphan row call A gets the synthetic result at once, because a user message comes next,
    // while the output of B stays behind that message and keeps its text "done".
    const RequestCase cases[] = {
        {"empty body", "", std::nullopt, R"({"messages":[{"content":"ping","role":"user"}],"model":"m","stream":false})"},
        {"empty object", "{}", std::nullopt, ping_body("", "")},
        {"instructions before placeholder", R"({"instructions":"be brief","input":[]})", std::nullopt,
         R"({"messages":[{"content":"be brief","role":"system"},{"content":"ping","role":"user"}],"model":"m","stream":false})"},
        {"blank instructions still count", R"({"instructions":" ","input":"x"})", std::nullopt,
         R"({"messages":[{"content":" ","role":"system"},{"content":"x","role":"user"}],"model":"m","stream":false})"},
        {"number input", R"({"input":42})", std::nullopt,
         R"({"messages":[{"content":"42","role":"user"}],"model":"m","stream":false})"},
        {"empty string input", R"({"input":""})", std::nullopt,
         R"({"messages":[{"content":"","role":"user"}],"model":"m","stream":false})"},
        {"only reasoning items", R"({"input":[{"type":"reasoning"},{"type":"item_reference","id":"x"}]})", std::nullopt,
         ping_body("", "")},
        {"max_output_tokens becomes max_tokens", R"({"input":"hi","max_output_tokens":100})", 4096,
         R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
        {"null max_completion_tokens takes the default", R"({"input":"hi","max_completion_tokens":null,"max_output_tokens":5})",
         4096,
         R"({"max_completion_tokens":null,"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
        {"max_completion_tokens copied and used", R"({"input":"hi","max_completion_tokens":7})", 4096,
         R"({"max_completion_tokens":7,"max_tokens":7,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
        {"null max_tokens is kept", R"({"input":"hi","max_tokens":null})", 4096,
         R"({"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
        {"no default, no limit", R"({"input":"hi"})", std::nullopt,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
        {"stream adds stream_options, numbers keep their text",
         R"({"input":"hi","stream":true,"temperature":0.70,"top_p":1,"user":"u","model":"client"})", std::nullopt,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0.70,"top_p":1})"},
        {"non-boolean stream", R"({"stream":"true"})", std::nullopt, ping_body("", "")},
        {"tool_choice without tools is removed", R"({"tool_choice":"required","parallel_tool_calls":true})", std::nullopt,
         ping_body("", "")},
        {"stateful fields are not forwarded", R"({"store":false,"reasoning":{"effort":"high"},"include":[]})", std::nullopt,
         ping_body("", "")},
        {"namespaced tool is flattened",
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read","parameters":{}}]}]})",
         std::nullopt,
         ping_body("", R"(,"tools":[{"function":{"description":"","name":"files__read","parameters":{}},"type":"function"}])")},
        {"tool_choice naming a function (Responses form)",
         R"({"tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"},"parallel_tool_calls":false})",
         std::nullopt,
         R"({"messages":[{"content":"ping","role":"user"}],"model":"m","parallel_tool_calls":false,"stream":false,"tool_choice":{"function":{"name":"f"},"type":"function"},"tools":[{"function":{"description":"","name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
        {"tool_choice names a namespaced tool by its client name",
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read","parameters":{}}]}],"tool_choice":{"type":"function","name":" read "}})",
         std::nullopt,
         ping_body("", R"(,"tool_choice":{"function":{"name":"files__read"},"type":"function"},"tools":[{"function":{"description":"","name":"files__read","parameters":{}},"type":"function"}])")},
        {"tool_choice in chat form is renamed",
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read","parameters":{}}]}],"tool_choice":{"type":"function","function":{"name":"read"}}})",
         std::nullopt,
         ping_body("", R"(,"tool_choice":{"function":{"name":"files__read"},"type":"function"},"tools":[{"function":{"description":"","name":"files__read","parameters":{}},"type":"function"}])")},
        {"tool_choice function without a name becomes auto",
         R"({"tools":[{"type":"function","name":"f","parameters":{}}],"tool_choice":{"type":"function","name":" "}})",
         std::nullopt,
         ping_body("", R"(,"tool_choice":"auto","tools":[{"function":{"description":"","name":"f","parameters":{}},"type":"function"}])")},
        {"history: call renamed, arguments canonical, output paired",
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read","parameters":{}}]}],
             "input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"x"},"there"]},
                      {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"b\":1, \"a\":2}"},
                      {"type":"function_call_output","call_id":"c1","output":{"ok":true}}]})",
         std::nullopt,
         R"({"messages":[{"content":"hi\nthere","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"files__read"},"id":"c1","type":"function"}]},{"content":"{\"ok\":true}","role":"tool","tool_call_id":"c1"}],"model":"m","stream":false,"tools":[{"function":{"description":"","name":"files__read","parameters":{}},"type":"function"}]})"},
        {"nameless calls get distinct ids and their own results",
         R"({"input":[{"role":"assistant","content":null,"tool_calls":[{"function":{}},{"function":{"name":" ","arguments":"[1]"}},5]}]})",
         std::nullopt,
         std::string(R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"unknown_tool"},"id":"call_unknown_0","type":"function"},{"function":{"arguments":"{\"input\":[1]}","name":"unknown_tool"},"id":"call_unknown_1","type":"function"}]},{"content":")") +
             kSynthetic + R"(","role":"tool","tool_call_id":"call_unknown_0"},{"content":")" + kSynthetic +
             R"(","role":"tool","tool_call_id":"call_unknown_1"}],"model":"m","stream":false})"},
        {"orphan call paired right behind its message",
         R"({"input":[{"role":"assistant","tool_calls":[{"id":"A","type":"function","function":{"name":"x","arguments":"{}"}},{"id":"B","type":"function","function":{"name":"y","arguments":"{}"}}]},
                      {"role":"user","content":"u"},{"type":"function_call_output","call_id":"B","output":"done"}]})",
         std::nullopt,
         std::string(R"({"messages":[{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"x"},"id":"A","type":"function"},{"function":{"arguments":"{}","name":"y"},"id":"B","type":"function"}]},{"content":")") +
             kSynthetic + R"(","role":"tool","tool_call_id":"A"},{"content":"u","role":"user"},{"content":"done","role":"tool","tool_call_id":"B"}],"model":"m","stream":false})"},
        {"consecutive call items merge into one turn",
         R"({"input":[{"type":"function_call","call_id":"A","name":"x"},{"type":"custom_tool_call","call_id":"B","name":"apply_patch","input":"*** Begin"},
                      {"type":"function_call_output","call_id":"A","output":"1"},{"type":"custom_tool_call_output","call_id":"B","output":"2"}]})",
         std::nullopt,
         R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"x"},"id":"A","type":"function"},{"function":{"arguments":"{\"input\":\"*** Begin\"}","name":"apply_patch"},"id":"B","type":"function"}]},{"content":"1","role":"tool","tool_call_id":"A"},{"content":"2","role":"tool","tool_call_id":"B"}],"model":"m","stream":false})"},
        {"developer roles and plain items",
         R"({"input":[{"type":"message","role":"developer","content":"d"},{"role":"developer","content":"kept"},"hi",3,
                      {"type":"developer_message","content":[{"text":"a"},{"text":"b"}]},{"type":"instructions","text":""}]})",
         std::nullopt,
         R"({"messages":[{"content":"d","role":"system"},{"content":"kept","role":"developer"},{"content":"hi","role":"user"},{"content":"3","role":"user"},{"content":"ab","role":"system"}],"model":"m","stream":false})"},
        {"unknown item types",
         R"({"input":[{"type":"weird","call_id":"r","result":5},{"type":"weird2","foo":1},{"type":"weird3","name":"t","input":"not json"}]})",
         std::nullopt,
         R"({"messages":[{"content":"5","role":"tool","tool_call_id":"r"},{"content":"{\"foo\":1,\"type\":\"weird2\"}","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"input\":\"not json\"}","name":"t"},"id":"call","type":"function"}]},{"content":")" +
             std::string(kSynthetic) + R"(","role":"tool","tool_call_id":"call"}],"model":"m","stream":false})"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the count of one below covers this conversion alone.
        LogCapture log;
        auto out = rc::responses_to_chat(c.body, "m", c.default_max);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(out->body, c.expected) << c.name;
        EXPECT_EQ(log.count("responses_to_chat converted request"), 1u) << c.name;
    }
}

// An object cut off after its first key is refused with an error instead of being treated like the
// empty body, which converts to the placeholder message. The position of the parse error has to
// reach the caller in the error text.
TEST(ResponsesRequest, NotJsonFails) {
    LogCapture log;
    auto out = rc::responses_to_chat("{\"input\":", "m", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("line 1"), std::string::npos) << out.error().message;
    // Failure is reported through the result alone; not even the summary event may be logged.
    EXPECT_TRUE(log.empty());
}

// One request that touches the warnings and the context fields together. The context is what the
// answer side later uses to turn upstream tool names back into client names, so the mapping is
// checked in both directions.
TEST(ResponsesRequest, ContextAndWarnings) {
    LogCapture log;
    // The tool list is ordered to force a collision. The plain files__read takes that name first,
    // so read inside namespace files flattens to the same text and becomes files__read__2; its
    // repeat adds nothing. The custom name loses its outer blanks, web_search has no schema and is
    // skipped, m1 has one and is kept as a function, and the two tool_search entries fold into
    // one.
    auto out = rc::responses_to_chat(
        R"({"store":true,"reasoning":null,"metadata":{},"tools":[
              {"type":"function","name":"files__read"},
              {"type":"namespace","name":"files","tools":[{"type":"function","name":"read"},{"type":"function","name":"read"}]},
              {"type":"custom","name":" apply_patch ","description":"Patch"},
              {"type":"web_search"},
              {"type":"mcp","name":"m1","input_schema":{"type":"object"}},
              {"type":"tool_search"},{"type":"namespace","tools":[{"type":"tool_search"}]}]})",
        "m", 512);
    ASSERT_TRUE(out);
    const auto& ctx = out->context;
    // Compared as a list, so order counts. A null reasoning and an empty metadata object are
    // listed too: being present in the request is enough.
    EXPECT_EQ(ctx.dropped_fields, (std::vector<std::string>{"store", "reasoning", "metadata"}));
    EXPECT_EQ(ctx.custom_tools, (std::set<std::string>{"apply_patch"}));
    // Holds just the names that changed. files__read went through unchanged and has no entry.
    EXPECT_EQ(ctx.upstream_to_client, (std::map<std::string, std::string>{{"files__read__2", "read"}}));
    // read was declared twice, but inside one namespace and under one upstream name, so it still
    // maps back without doubt.
    EXPECT_TRUE(ctx.ambiguous_names.empty());
    EXPECT_TRUE(ctx.client_declared_tools);
    EXPECT_FALSE(ctx.command_mode);
    EXPECT_EQ(ctx.declared_tools,
              (std::set<std::string>{"apply_patch", "files__read", "files__read__2", "m1", "tool_search"}));
    // The reverse lookup finds the renamed tool for read, while files__read is no client name in
    // the map and comes back as it is.
    EXPECT_EQ(rc::upstream_name_for("read", ctx), "files__read__2");
    EXPECT_EQ(rc::upstream_name_for("files__read", ctx), "files__read");

    auto dropped = log.find("Codex Responses 字段在当前无状态网关下降级，依赖客户端重放完整 input");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->field("fields")->as_string(), R"(["store", "reasoning", "metadata"])");
    EXPECT_EQ(log.count("展平名碰撞，改用带序号的唯一上游名"), 1u);
    EXPECT_EQ(log.count("跳过无 schema 的未识别工具类型（hosted 工具由客户端自管）"), 1u);
    EXPECT_EQ(log.count("未识别的 Responses 工具类型已降级为 function"), 1u);
    EXPECT_EQ(log.count("Codex 请求未指定 max_output_tokens，网关填充 Chat 默认值以防上游截断"), 1u);
    auto summary = log.find("responses_to_chat converted request");
    ASSERT_TRUE(summary);
    // Counts the tools sent upstream, not the entries received: files__read, files__read__2,
    // apply_patch, m1 and tool_search make 5.
    EXPECT_EQ(summary->field("tool_count")->as_u64(), 5u);
    EXPECT_EQ(summary->field("has_apply_patch")->as_bool(), true);
    // Follows the order of the tool list rather than the alphabet, so apply_patch comes last; m1
    // and tool_search are left out.
    EXPECT_EQ(summary->field("fileish_tools")->as_string(), R"(["files__read", "files__read__2", "apply_patch"])");

    // The custom tool's definition is carried along as JSON text after its own description. That
    // copy keeps the name with its outer blanks, although the tool itself is sent as apply_patch.
    EXPECT_NE(out->body.find(R"("description":"Patch\n\nOriginal tool definition:\n{\"description\":\"Patch\",\"name\":\" apply_patch \",\"type\":\"custom\"}")"),
              std::string::npos)
        << out->body;
    EXPECT_NE(out->body.find(R"({"function":{"description":"Search and load tools for the current task.","name":"tool_search","parameters":{"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"}},"type":"function"})"),
              std::string::npos);
    EXPECT_NE(out->body.find(R"("max_tokens":512)"), std::string::npos);
}

// Tries the naming rules on the tool list alone. Flattening joins namespace and tool name with two
// underscores, so files, x and read give files__x__read, and a namespace with a blank name counts
// as "namespace".
TEST(ResponsesRequest, ToolNamingRules) {
    struct Case {
        const char* name;
        std::string tools;
        std::map<std::string, std::string> upstream_to_client;
        // Client names that stand for more than one upstream name. Such a name still appears in
        // the map above, once for each upstream tool.
        std::set<std::string> ambiguous;
        std::vector<std::string> upstream_names;
    };
    // In the collision row, a with b__c and a__b with c both flatten to a__b__c; the first one
    // keeps it and the second gets __2, and each still maps back to its own client name. In the
    // last row the tools key is an object, and since it is present, children is not consulted and
    // the namespace ends up empty.
    const Case cases[] = {
        {"nested namespaces", R"([{"type":"namespace","name":"files","tools":[{"type":"namespace","name":"x","tools":[{"type":"function","name":"read"}]}]}])",
         {{"files__x__read", "read"}}, {}, {"files__x__read"}},
        {"blank namespace name", R"([{"type":"namespace","name":" ","children":[{"type":"function","name":"f"}]}])",
         {{"namespace__f", "f"}}, {}, {"namespace__f"}},
        {"same tool in two namespaces is ambiguous",
         R"([{"type":"namespace","name":"a","tools":[{"type":"function","name":"read"}]},{"type":"namespace","name":"b","tools":[{"type":"function","name":"read"}]}])",
         {{"a__read", "read"}, {"b__read", "read"}}, {"read"}, {"a__read", "b__read"}},
        {"collision gets a number",
         R"([{"type":"namespace","name":"a","tools":[{"type":"function","name":"b__c"}]},{"type":"namespace","name":"a__b","tools":[{"type":"function","name":"c"}]}])",
         {{"a__b__c", "b__c"}, {"a__b__c__2", "c"}}, {}, {"a__b__c", "a__b__c__2"}},
        {"duplicate function listed twice", R"([{"type":"function","name":"f"},{"type":"function","name":" f "}])", {}, {}, {"f"}},
        {"blank function name skipped", R"([{"type":"function","name":"  "},{"type":"function","function":{"name":"g"}}])", {}, {}, {"g"}},
        {"plain tool then namespaced member of the same name",
         R"([{"type":"function","name":"read"},{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}])",
         {{"files__read", "read"}}, {}, {"read", "files__read"}},
        {"tools key that is not an array means no members",
         R"([{"type":"namespace","name":"n","tools":{},"children":[{"type":"function","name":"f"}]}])", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto out = rc::responses_to_chat(R"({"tools":)" + c.tools + "}", "m", std::nullopt);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->context.upstream_to_client, c.upstream_to_client) << c.name;
        EXPECT_EQ(out->context.ambiguous_names, c.ambiguous) << c.name;
        // The names are taken from the finished body rather than the context, so what is checked
        // is what goes upstream, in the order it is sent.
        auto parsed = vorn::core::json::parse(out->body);
        std::vector<std::string> names;
        if (const auto* tools = parsed->find("tools"))
            for (const auto& t : tools->as_array()) names.push_back(t.pointer("/function/name")->as_string());
        EXPECT_EQ(names, c.upstream_names) << c.name;
    }
}

// Two effects of replayed history: it can bring in tools the request did not list at the top, and
// it can hold a call whose name does not point to a single tool.
TEST(ResponsesRequest, HistoryToolsAndAmbiguousReplay) {
    LogCapture log;
    // late is declared inside the content of a history message. The call to read could mean
    // a__read or b__read.
    auto out = rc::responses_to_chat(
        R"({"tools":[{"type":"namespace","name":"a","tools":[{"type":"function","name":"read"}]},{"type":"namespace","name":"b","tools":[{"type":"function","name":"read"}]}],
            "input":[{"type":"message","role":"user","content":[{"type":"tool_search_output","tools":[{"type":"function","name":"late"}]}]},
                     {"type":"function_call","call_id":"c","name":"read"},{"type":"function_call_output","call_id":"c","output":"x"}]})",
        "m", std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_NE(out->body.find(R"("name":"late")"), std::string::npos);
    // A guess between the two could credit the call to the wrong tool, so the name stays as the
    // client wrote it; missing arguments become an empty object.
    EXPECT_NE(out->body.find(R"({"arguments":"{}","name":"read"})"), std::string::npos) << out->body;
    auto skipped = log.find("ambiguous namespace tool names kept as-is in history replay");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->field("skipped")->as_u64(), 1u);
    EXPECT_EQ(log.count("同名工具出现在多个 namespace，历史工具名改写将保守跳过"), 1u);

    // An additional_tools item marks the client as one that declares tools, even with an empty
    // list and no top-level tools key.
    auto only_history = rc::responses_to_chat(R"({"input":[{"type":"additional_tools","tools":[]}]})", "m", std::nullopt);
    ASSERT_TRUE(only_history);
    EXPECT_TRUE(only_history->context.client_declared_tools);
}
