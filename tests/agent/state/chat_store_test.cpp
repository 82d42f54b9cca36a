// The chat file of a place, the message and step operations, and the console form of events.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/state/chat_store.hpp"
#include "agent/model/step_console.hpp"
#include "core/fs/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
using vorn::core::time::ManualClock;

// Builds a message with a fixed id and time, and one small image on request, so that tests differ
// only in role, text and images.
MeMessage message(std::string role, std::string content, bool image = false) {
    MeMessage m{"id", std::move(role), std::move(content), {}, {}, 1};
    if (image) m.images.push_back({"image/png", "AAAA"});
    return m;
}

class ChatStore : public vorn::test::TempHomeTest {
protected:
    // Reads the file from disk and parses it directly instead of through load_chat, so the save
    // tests do not depend on the loader. A failed read is reported here and an empty chat
    // returned.
    MeChat saved(std::string_view mode, std::string_view project) {
        auto text = vorn::core::fs::read_text(chat_file_path(config_dir(), mode, project));
        EXPECT_TRUE(text) << (text ? "" : text.error().message);
        return read_me_chat(text.value_or("")).value_or(MeChat{});
    }
};

TEST(ChatFilePath, ByModeAndCheckedName) {
    const stdfs::path cfg = "/c";
    EXPECT_EQ(chat_file_path(cfg, "config", "x"), cfg / "me-chats" / "config.json");
    // The mode is compared with its case: "Config" is not "config", so it is handled as a project
    // and the name counts.
    EXPECT_EQ(chat_file_path(cfg, "Config", "x"), cfg / "me-chats" / "project-x.json");
    // Spaces around a name are trimmed and a dot inside it is kept. A name that would climb out of
    // the folder, or an empty one, falls back to "default".
    EXPECT_EQ(chat_file_path(cfg, "project", " b "), cfg / "me-chats" / "project-b.json");
    EXPECT_EQ(chat_file_path(cfg, "project", "a.b"), cfg / "me-chats" / "project-a.b.json");
    EXPECT_EQ(chat_file_path(cfg, "project", "../x"), cfg / "me-chats" / "project-default.json");
    EXPECT_EQ(chat_file_path(cfg, "project", ""), cfg / "me-chats" / "project-default.json");
}

TEST_F(ChatStore, KeepsTheLastEightyMessages) {
    // Tests both sides of the limit. With 80 messages nothing is dropped and the first is "0";
    // with 81 the oldest goes and the first is 81 - 80 = "1".
    for (std::size_t count : {80u, 81u}) {
        MeChat chat;
        for (std::size_t i = 0; i < count; ++i) chat.messages.push_back(message("user", std::to_string(i)));
        ASSERT_TRUE(save_chat(config_dir(), "project", "demo", chat));
        MeChat back = saved("project", "demo");
        ASSERT_EQ(back.messages.size(), 80u);
        EXPECT_EQ(back.messages.front().content, std::to_string(count - 80));
        EXPECT_EQ(back.messages.back().content, std::to_string(count - 1));
        // Trimming affects what is written, not the caller's chat, which keeps its 81 messages.
        EXPECT_EQ(chat.messages.size(), count);
    }
}

TEST_F(ChatStore, OnlyTheNewestUserMessageKeepsImages) {
    MeChat chat;
    // The newest user message is "c" at index 3, although an assistant message follows it. The
    // rule looks for the last user message, not the last message.
    chat.messages = {message("user", "a", true), message("assistant", "r", true), message("user", "b", true),
                     message("user", "c", true), message("assistant", "s")};
    ASSERT_TRUE(save_chat(config_dir(), "config", "", chat));
    MeChat back = saved("config", "");
    EXPECT_TRUE(back.messages[0].images.empty());
    EXPECT_EQ(back.messages[1].images.size(), 1u);  // other roles are not touched
    EXPECT_TRUE(back.messages[2].images.empty());
    EXPECT_EQ(back.messages[3].images.size(), 1u);
    for (const auto& m : chat.messages) EXPECT_EQ(m.images.size(), m.content == "s" ? 0u : 1u);  // unchanged
}

// Covers a missing file, JSON whose message has just an id, role and content, and bytes that are
// not valid UTF-8. Each loads as an empty chat instead of an error.
TEST_F(ChatStore, UnreadableFilesLoadEmpty) {
    stdfs::create_directories(config_dir() / "me-chats");
    EXPECT_EQ(load_chat(config_dir(), "project", "none"), MeChat{});
    // The writes below sit in blocks of their own so that the stream is closed, and its data
    // flushed, before load_chat reads the file.
    auto path = chat_file_path(config_dir(), "project", "bad");
    { std::ofstream(path) << R"({"messages":[{"id":"1","role":"user","content":"x"}]})"; }
    EXPECT_EQ(load_chat(config_dir(), "project", "bad"), MeChat{});
    { std::ofstream(path) << "\xff\xfe"; }
    EXPECT_EQ(load_chat(config_dir(), "project", "bad"), MeChat{});
}

TEST(ChatState, PushMessageIdsAndTimes) {
    // The clock stands still, so five messages share one millisecond. The suffix, here the
    // message's position from 0 to 4, keeps their ids apart.
    ManualClock clock(vorn::core::time::from_ms(1'700'000'000'123));
    MeSession s;
    for (int i = 0; i < 5; ++i) push_message(s, "user", "m", {}, {}, clock);
    EXPECT_EQ(s.messages[4].id, "1700000000123-4");
    EXPECT_EQ(s.messages[4].created_at, 1'700'000'000'123);
    EXPECT_EQ(s.messages[0].id, "1700000000123-0");
}

TEST(ChatState, DropPendingWithNote) {
    MeSession s;
    // Nothing is pending yet, so no note may be added.
    drop_pending_with_note(s, true, "中文", "English");
    EXPECT_TRUE(s.messages.empty());
    // The flag picks the language of the note: false gives the English text, true the Chinese.
    s.pending = MePending{"rm x", ""};
    drop_pending_with_note(s, false, "中文", "English");
    EXPECT_FALSE(s.pending);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].role, "assistant");
    EXPECT_EQ(s.messages[0].content, "English");
    EXPECT_TRUE(s.messages[0].images.empty());
    EXPECT_TRUE(s.messages[0].steps.empty());
    // Set again because the drop above cleared it; without a pending command the second note would
    // not appear.
    s.pending = MePending{"rm x", ""};
    drop_pending_with_note(s, true, "中文", "English");
    EXPECT_EQ(s.messages[1].content, "中文");
}

TEST(ChatState, MakeStepCopiesTheOutcome) {
    // The two flags differ, so swapping them would be caught. The outcome's fifth field has no
    // counterpart in the step.
    MeStep step = make_step("ls", "note", CommandOutcome{"out", 2, true, false, std::nullopt});
    EXPECT_EQ(step, (MeStep{"ls", "out", 2, true, false, "note"}));
}

// Repeats a whole string, which std::string's fill constructor cannot do for a character of
// several bytes such as 字.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One event and the exact console text expected for it, line breaks included.
struct ConsoleCase {
    const char* name;
    StepEvent event;
    std::string text;
};

class ConsoleForm : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleForm, ByKind) { EXPECT_EQ(console_step_text(GetParam().event), GetParam().text); }

// A delta starts with a carriage return and has its line breaks turned into spaces, so successive
// ones redraw a single line. The cut counts characters, not bytes: 100 x's leave room for 20 of
// the 30 three-byte characters. A missing exit code prints as "?", while empty thinking and
// unknown kinds print nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleForm,
    ::testing::Values(
        ConsoleCase{"Running", {"running", "listing", "ls -la", "", std::nullopt, false}, "\n› listing\n$ ls -la\n"},
        ConsoleCase{"RunningWithoutText", {"running", "", "ls", "", std::nullopt, false}, "\n$ ls\n"},
        ConsoleCase{"Ran", {"ran", "", "ls", "x", 0, false}, "✓ exit 0\n"},
        ConsoleCase{"RanTimedOut", {"ran", "", "ls", "", std::nullopt, true}, "✓ exit ? timeout\n"},
        ConsoleCase{"RanNegative", {"ran", "", "ls", "", -1, false}, "✓ exit -1\n"},
        ConsoleCase{"Delta", {"delta", "a\nb", "", "", std::nullopt, false}, "\r… a b"},
        ConsoleCase{"DeltaCutAt120Characters",
                    {"delta", std::string(100, 'x') + repeat("字", 30), "", "", std::nullopt, false},
                    "\r… " + std::string(100, 'x') + repeat("字", 20)},
        ConsoleCase{"Thinking", {"thinking", "Connecting the gateway", "", "", std::nullopt, false},
                    "… Connecting the gateway\n"},
        ConsoleCase{"ThinkingEmpty", {"thinking", "", "", "", std::nullopt, false}, ""},
        ConsoleCase{"Other", {"other", "x", "", "", std::nullopt, false}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
