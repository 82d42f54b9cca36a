// The agent's records: strict reading (defaults, required keys, repeated keys, strict integers,
// the array form, nothing after the value) and the two written forms.

#include <gtest/gtest.h>

#include "agent/state/records.hpp"

namespace {

using namespace vorn::agent;

// Only command and output are given, so the other keys come from their defaults. Writing the step
// back spells them out, with an absent exit code as null and not as a dropped key.
TEST(AgentRecords, StepDefaultsAndCompactForm) {
    auto step = vorn::core::record::read_json<MeStep>(R"({"command":"ls","output":"a"})");
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(step->exit_code, std::nullopt);
    EXPECT_FALSE(step->truncated);
    EXPECT_FALSE(step->timed_out);
    EXPECT_EQ(step->note, "");
    // The whole text is compared, so the key order and the lack of spaces are checked along with
    // the values.
    EXPECT_EQ(window_json(*step),
              R"({"command":"ls","output":"a","exit_code":null,"truncated":false,"timed_out":false,"note":""})");
}

TEST(AgentRecords, PendingProseDefaultsAndCommandIsRequired) {
    auto pending = vorn::core::record::read_json<MePending>(R"({"command":"rm x"})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->prose, "");
    // A prose alone is refused: it may be left out, as above, but it cannot stand in for the
    // command.
    EXPECT_FALSE(vorn::core::record::read_json<MePending>(R"({"prose":"p"})"));
}

struct ChatCase {
    const char* name;
    const char* text;
    bool readable;
    // This count and the flag below are compared only in rows with readable true, so a refused row
    // can leave both at their defaults.
    std::size_t messages = 0;
    bool pending = false;
};

class ChatReading : public ::testing::TestWithParam<ChatCase> {};

TEST_P(ChatReading, FollowsTheReadingRules) {
    const auto& c = GetParam();
    auto chat = read_me_chat(c.text);
    // The error text is asked for only when there is no value to hold.
    ASSERT_EQ(chat.has_value(), c.readable) << (chat ? "" : chat.error().message);
    // A row that expects a refusal has passed by here, and there is no chat to dereference.
    if (!chat) return;
    EXPECT_EQ(chat->messages.size(), c.messages);
    EXPECT_EQ(chat->pending.has_value(), c.pending);
}

constexpr const char* kMessage = R"({"id":"1-0","role":"user","content":"hi","created_at":1700000000000})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatReading,
    ::testing::Values(
        ChatCase{"EmptyObject", "{}", true},
        ChatCase{"EmptyArray", "[]", true},
        ChatCase{"WhiteSpaceAfter", "{} \n\t\r ", true},
        ChatCase{"TextAfterValue", "{} x", false},
        ChatCase{"SecondValue", "{}{}", false},
        ChatCase{"PendingNull", R"({"pending":null})", true},
        ChatCase{"PendingGiven", R"({"pending":{"command":"x"}})", true, 0, true},
        ChatCase{"OneMessage", R"({"messages":[{"id":"1-0","role":"user","content":"hi","created_at":5}]})", true, 1},
        ChatCase{"MissingCreatedAt", R"({"messages":[{"id":"1-0","role":"user","content":"hi"}]})", false},
        ChatCase{"CreatedAtWithExponent",
                 R"({"messages":[{"id":"1-0","role":"user","content":"hi","created_at":1.5e12}]})", false},
        ChatCase{"CreatedAtWithFraction",
                 R"({"messages":[{"id":"1-0","role":"user","content":"hi","created_at":5.0}]})", false},
        ChatCase{"CreatedAtTooLarge",
                 R"({"messages":[{"id":"1-0","role":"user","content":"hi","created_at":9223372036854775808}]})",
                 false},
        ChatCase{"NegativeCreatedAt", R"({"messages":[{"id":"1-0","role":"user","content":"hi","created_at":-5}]})",
                 true, 1},
        ChatCase{"RepeatedKey", R"({"messages":[],"messages":[]})", false},
        ChatCase{"RepeatedKeyInside",
                 R"({"messages":[{"id":"a","id":"b","role":"user","content":"hi","created_at":5}]})", false},
        ChatCase{"UnknownKeysSkipped", R"({"extra":{"deep":[1,2]},"messages":[]})", true},
        ChatCase{"StringNullIsAnError", R"({"messages":[{"id":null,"role":"user","content":"hi","created_at":5}]})",
                 false},
        ChatCase{"ExitCodeNull",
                 R"({"messages":[{"id":"a","role":"assistant","content":"","created_at":5,"steps":[{"command":"c","output":"o","exit_code":null}]}]})",
                 true, 1},
        ChatCase{"ExitCodeOutsideI32",
                 R"({"messages":[{"id":"a","role":"assistant","content":"","created_at":5,"steps":[{"command":"c","output":"o","exit_code":2147483648}]}]})",
                 false},
        ChatCase{"ArrayFormMessage", R"({"messages":[["1-0","user","hi",[],[],5]]})", true, 1},
        ChatCase{"ArrayFormMissingRequired", R"({"messages":[["1-0","user","hi"]]})", false},
        ChatCase{"ArrayFormChat", R"([[], {"command":"x"}])", true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentRecords, ArrayFormTakesTrailingDefaults) {
    // Values are matched by position: 3 lands in exit_code, the third field, and the fields past
    // the end of the array take their defaults.
    auto step = vorn::core::record::read_json<MeStep>(R"(["ls","out",3])");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->exit_code, 3);
    EXPECT_EQ(step->note, "");
    auto place = read_me_place(R"(["config"])");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->mode, "config");
    EXPECT_EQ(place->project, "default");
}

TEST(AgentRecords, PlaceWithUpperCaseModeReadsAsWritten) {
    auto place = read_me_place(R"({"mode":"CONFIG"})");
    // Reading neither folds the case nor refuses the spelling, so code that uses the mode has to
    // cope with any text.
    ASSERT_TRUE(place);
    EXPECT_EQ(place->mode, "CONFIG");  // the loader treats it as a project place
    EXPECT_EQ(place->project, "default");
}

TEST(AgentRecords, EmptyChatFileIsFourLines) {
    // The indent is two spaces, an empty list stays on one line and no newline follows the last
    // brace.
    EXPECT_EQ(file_json(MeChat{}), "{\n  \"messages\": [],\n  \"pending\": null\n}");
}

TEST(AgentRecords, MessageWritesEveryKeyAndDropsUnknownOnes) {
    // The key x has no field to land in, so it is lost on the first rewrite; images and steps,
    // absent here, come out as empty lists.
    auto chat = read_me_chat(
        R"({"messages":[{"id":"7-0","role":"user","content":"好","created_at":7,"x":1}],"pending":null})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(window_json(*chat),
              R"({"messages":[{"id":"7-0","role":"user","content":"好","images":[],"steps":[],"created_at":7}],"pending":null})");
    EXPECT_EQ(file_json(*chat),
              "{\n  \"messages\": [\n    {\n      \"id\": \"7-0\",\n      \"role\": \"user\",\n      \"content\": "
              "\"好\",\n      \"images\": [],\n      \"steps\": [],\n      \"created_at\": 7\n    }\n  ],\n  "
              "\"pending\": null\n}");
}

TEST(AgentRecords, StepEventAndStatusCarryEveryKey) {
    // The fields are filled by position, so this line depends on their order in StepEvent. The
    // newline in the output must come back escaped.
    StepEvent e{"ran", "t", "ls", "out\n", std::nullopt, true};
    EXPECT_EQ(window_json(e),
              R"({"kind":"ran","text":"t","command":"ls","output":"out\n","exit_code":null,"timed_out":true})");
    MeStatus s;
    s.mode = "project";
    s.project = "default";
    EXPECT_EQ(window_json(s),
              R"({"mode":"project","project":"default","projects":[],"work_dir":"","projects_root":"","config_dir":"","messages":[],"pending":null})");
}

TEST(AgentRecords, SessionDefaultsAndDefaultSession) {
    auto session = read_me_session("{}");
    ASSERT_TRUE(session);
    // This ties the reader's defaults to default_me_session(): a default changed in only one of
    // the two fails here.
    EXPECT_EQ(*session, default_me_session());
    MeSession fresh = default_me_session();
    EXPECT_EQ(fresh.mode, "project");
    EXPECT_EQ(fresh.project, "default");
    EXPECT_TRUE(fresh.messages.empty());
    EXPECT_FALSE(fresh.pending);
    fresh.messages.push_back({});
    EXPECT_TRUE(default_me_session().messages.empty());  // nothing shared between calls
}

TEST(AgentRecords, MessageImagesRoundTrip) {
    // Also filled by position: one image, no steps, and 1 as created_at.
    MeMessage m{"1-0", "user", "pic", {{"image/png", "iVBORw0KGgo="}}, {}, 1};
    auto back = vorn::core::record::read_json<MeMessage>(window_json(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    // The image lacks its second field, and that refuses the whole message; the image is not just
    // skipped.
    EXPECT_FALSE(vorn::core::record::read_json<MeMessage>(
        R"({"id":"1","role":"user","content":"","images":[{"media_type":"image/png"}],"created_at":1})"));
}

}  // namespace
