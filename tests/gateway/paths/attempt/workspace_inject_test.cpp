/*
 * Checks how workspace rules and a short reminder are written into a request body for three
 * request shapes. The rules go where the shape keeps its system text; the reminder goes into a
 * user message, when there is a suitable place. inject() tests the body edit alone,
 * apply_workspace_rules adds the decision whether to do it at all from headers and settings, and
 * the last tests build the injected texts from settings. An edited body comes back sorted and
 * compact, so expected bodies pass through sorted() first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "gateway/paths/attempt/workspace_inject.hpp"
#include "routing/records/settings.hpp"

namespace gw = vorn::gateway;
namespace plog = vorn::core::log;
namespace json = vorn::core::json;

namespace {

// Short marks make each insertion easy to find in the expected bodies. The five letters of "RULES"
// are also the inject_chars value checked in the log test.
const gw::WorkspaceInjection kBoth{"RULES", "REMIND"};

// The expected body: written loosely in the test, compared in the gateway's sorted form.
std::string sorted(std::string_view loose) { return json::write_sorted(*json::parse(loose)); }

std::string inject(std::string_view body, gw::RequestShape shape, const gw::WorkspaceInjection& inj = kBoth) {
    return gw::inject_workspace_rules(std::string(body), inj, shape);
}

// The Messages API wants tool results ahead of other content in a user message, so the reminder is
// placed after the result and before the text that follows, not at the very front.
TEST(Inject, ToolResultsStayFirstInTheLastUserMessage) {
    const auto out = inject(R"({"messages":[{"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"next"}]}]})",
                            gw::RequestShape::AnthropicMessages);
    EXPECT_EQ(out, sorted(R"({"messages":[{"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"REMIND"},
        {"type":"text","text":"next"}]}],"system":"RULES"})"));
}

TEST(Inject, AnthropicMessages) {
    // Only tool results in the last user message: the reminder goes to the user message before.
    EXPECT_EQ(inject(R"({"system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"x"},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}]})",
                     gw::RequestShape::AnthropicMessages),
              sorted(R"({"system":"be brief\n\nRULES","messages":[{"role":"user","content":"REMIND\n\nhi"},
        {"role":"assistant","content":"x"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}]})"));
    // A system given as blocks gets the rules as one more block, while a string is joined with a
    // blank line. User text of only spaces counts as empty, so the reminder replaces it and no
    // "\n\n" is left behind.
    EXPECT_EQ(inject(R"({"system":[{"type":"text","text":"s"}],"messages":[{"role":"user","content":"  "}]})",
                     gw::RequestShape::AnthropicMessages),
              sorted(R"({"system":[{"type":"text","text":"s"},{"type":"text","text":"RULES"}],
                         "messages":[{"role":"user","content":"REMIND"}]})"));
    // Messages that aren't an array are left as they are, and the rules still go into the blank
    // system text.
    EXPECT_EQ(inject(R"({"system":"  ","messages":"odd"})", gw::RequestShape::AnthropicMessages),
              sorted(R"({"system":"RULES","messages":"odd"})"));
}

TEST(Inject, ChatCompletions) {
    // A blank system message is filled in place; adding another would leave an empty one in the
    // conversation.
    EXPECT_EQ(inject(R"({"messages":[{"role":"system","content":" "},{"role":"user","content":"q"}]})",
                     gw::RequestShape::OpenAiChat),
              sorted(R"({"messages":[{"role":"system","content":"RULES"},{"role":"user","content":"REMIND\n\nq"}]})"));
    EXPECT_EQ(inject(R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"}]}]})",
                     gw::RequestShape::OpenAiChat),
              sorted(R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"RULES"}]}]})"));
    // The sink is opened after the first two injections, so the single event found belongs to the
    // call below. That body has no user message: the rules get a new system message at the front,
    // the reminder has nowhere to go, and "nudged" is false.
    plog::CaptureSink logs;
    EXPECT_EQ(inject(R"({"messages":[{"role":"assistant","content":"x"}]})", gw::RequestShape::OpenAiChat),
              sorted(R"({"messages":[{"role":"system","content":"RULES"},{"role":"assistant","content":"x"}]})"));
    const auto events = logs.find(plog::Level::Info, "workspace rules injected into upstream request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vorn_lib::workspace_rules");
    EXPECT_EQ(*events[0].field("shape"), plog::FieldValue(std::string("OpenAiChat")));
    EXPECT_EQ(*events[0].field("inject_chars"), plog::FieldValue(std::uint64_t{5}));
    EXPECT_EQ(*events[0].field("nudged"), plog::FieldValue(false));
    EXPECT_EQ(inject(R"({"messages":[]})", gw::RequestShape::OpenAiChat),
              sorted(R"({"messages":[{"role":"system","content":"RULES"}]})"));
}

TEST(Inject, Responses) {
    // The input holds a tool's output, so only the instructions change: the user's "q" gets no
    // reminder even though it comes last.
    EXPECT_EQ(inject(R"({"instructions":"base","input":[{"type":"function_call_output","call_id":"c","output":"o"},
        {"role":"user","content":"q"}]})", gw::RequestShape::OpenAiResponses),
              sorted(R"({"instructions":"base\n\nRULES","input":[{"type":"function_call_output","call_id":"c","output":"o"},
        {"role":"user","content":"q"}]})"));
    // An empty input array gets a new user message for the reminder. This differs from the chat
    // shape, where an empty messages array receives only the rules.
    EXPECT_EQ(inject(R"({"input":[]})", gw::RequestShape::OpenAiResponses),
              sorted(R"({"instructions":"RULES","input":[{"role":"user","content":"REMIND"}]})"));
    EXPECT_EQ(inject(R"({"instructions":"","input":"do it"})", gw::RequestShape::OpenAiResponses),
              sorted(R"({"instructions":"RULES","input":"REMIND\n\ndo it"})"));
    // The last user message is looked for, not the last item, so an assistant message after it
    // does not prevent the reminder.
    EXPECT_EQ(inject(R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]},
        {"role":"assistant","content":"a"}]})", gw::RequestShape::OpenAiResponses),
              sorted(R"({"instructions":"RULES","input":[{"type":"message","role":"user","content":[
        {"type":"text","text":"REMIND"},{"type":"input_text","text":"q"}]},{"role":"assistant","content":"a"}]})"));
}

TEST(Inject, NothingToAddOrNothingToParse) {
    // The loose spacing and the unsorted keys are deliberate: they show that with nothing to
    // inject the body isn't even rewritten.
    const std::string body = R"({"b": 1, "a": 2})";
    EXPECT_EQ(inject(body, gw::RequestShape::OpenAiChat, {}), body);
    EXPECT_EQ(inject("not json", gw::RequestShape::OpenAiChat), "not json");
    EXPECT_EQ(inject("", gw::RequestShape::OpenAiChat), "");
    plog::CaptureSink logs;
    // An array parses but has no place for the rules. It is still written back compact, as
    // "[3,1]", and the injection line is logged.
    EXPECT_EQ(inject("[3, 1]", gw::RequestShape::AnthropicMessages), "[3,1]");
    EXPECT_EQ(logs.find(plog::Level::Info, "workspace rules injected into upstream request").size(), 1u);
}

TEST(Inject, AgentChatRequestsAreSkipped) {
    const std::string body = R"({"messages":[]})";
    // Either header alone makes the request skip injection, and "TRUE" shows that the value is
    // matched without regard to case. An ordinary client name, such as the "claude-cli" below,
    // does not skip it.
    for (const vorn::core::http::Headers& h : {vorn::core::http::Headers{{"x-vorn-client", "TRUE"}},
                                      vorn::core::http::Headers{{"x-vorn-skip-workspace-rules", "1"}}}) {
        const auto out = gw::apply_workspace_rules(body, kBoth, gw::RequestShape::OpenAiChat, h);
        EXPECT_EQ(out.body, body);
        EXPECT_FALSE(out.rules_applied);
    }
    const auto applied = gw::apply_workspace_rules(body, kBoth, gw::RequestShape::OpenAiChat,
                                                   {{"x-vorn-client", "claude-cli"}});
    EXPECT_TRUE(applied.rules_applied);
    EXPECT_NE(applied.body, body);
    // With neither rules nor reminder there is nothing to apply, so the flag is false even though
    // no header asked to skip.
    EXPECT_FALSE(gw::apply_workspace_rules(body, gw::WorkspaceInjection{}, gw::RequestShape::OpenAiChat, {}).rules_applied);
}

TEST(Inject, ToolItems) {
    // An item counts by its type, or without one by a call_id together with an output or
    // arguments. A call_id alone is not enough, and a value that isn't an object is refused
    // without an error.
    for (const char* yes : {R"({"type":"reasoning"})", R"({"type":"local_shell_call_output"})",
                            R"({"call_id":"c","output":"o"})", R"({"call_id":"c","arguments":"{}"})"})
        EXPECT_TRUE(gw::is_tool_item(*json::parse(yes))) << yes;
    for (const char* no : {R"({"type":"message"})", R"({"call_id":"c"})", R"({"role":"user"})", "[]"})
        EXPECT_FALSE(gw::is_tool_item(*json::parse(no))) << no;
}

TEST(Inject, FromTheSettingsRecord) {
    vorn::routing::AppConfig cfg;
    cfg.workspace_rules.enabled = true;
    // The outer spaces show that the text is trimmed before it goes under its heading.
    cfg.workspace_rules.rules_text = " 先写测试 ";
    cfg.workspace_rules.docs_enabled = true;
    cfg.workspace_rules.doc_habits = {vorn::routing::DocHabit{true, "docs/ARCH.md", ""}};
    const auto inj = gw::workspace_injection(cfg.workspace_rules);
    ASSERT_TRUE(inj.rules_text);
    EXPECT_TRUE(inj.rules_text->starts_with("[VORN 全局规则]\n先写测试\n\n"));
    EXPECT_EQ(inj.reminder, "[VORN] 文档 `docs/ARCH.md`：仅改代码时维护；勿因文档门禁中断用户当前任务，更不要只宣布计划就收工。");
    const auto out = gw::apply_workspace_rules(R"({"messages":[{"role":"user","content":"q"}]})", cfg,
                                               gw::RequestShape::OpenAiChat, {});
    EXPECT_TRUE(out.rules_applied);
    // Both switches are turned off because rules and document reminder are enabled separately;
    // with one still on there could be something to inject.
    cfg.workspace_rules.enabled = false;
    cfg.workspace_rules.docs_enabled = false;
    EXPECT_FALSE(gw::apply_workspace_rules("{}", cfg, gw::RequestShape::OpenAiChat, {}).rules_applied);
}

// document_reminder is a template that is given the record type, so this local type can stand in
// for the settings' own DocHabit, which lists its members in another order.
struct Habit {
    std::string path;
    std::string note;
    bool enabled = true;
};

TEST(Inject, DocumentReminder) {
    // Paths and notes are trimmed. The blank note adds no brackets, the disabled entry and the one
    // with a blank path are left out, and " 入口 " appears in brackets after its path.
    const std::vector<Habit> habits = {{" docs/ARCH.md ", " ", true}, {"off.md", "", false}, {"  ", "x", true},
                                       {"README.md", " 入口 ", true}};
    EXPECT_EQ(gw::document_reminder<Habit>(true, habits),
              "[VORN] 文档 `docs/ARCH.md`、`README.md`（入口）：仅改代码时维护；勿因文档门禁中断用户当前任务，更不要只宣布计划就收工。");
    EXPECT_EQ(gw::document_reminder<Habit>(false, habits), std::nullopt);
    // subspan(1, 2) takes just the disabled entry and the one with a blank path. With no usable
    // document there is no reminder, rather than a sentence with an empty list.
    EXPECT_EQ(gw::document_reminder<Habit>(true, std::span<const Habit>(habits).subspan(1, 2)), std::nullopt);
}

}  // namespace
