// The persona's memory file and block, memory notes, list summaries and the persona text tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/state/memory.hpp"
#include "agent/model/persona.hpp"
#include "core/fs/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
using vorn::core::time::ManualClock;

// Appends n copies byte by byte, so a multi-byte character such as "字" stays whole and n = 0 gives
// an empty string. Tests use it for limits counted in characters: 240 copies of "字" are 720 bytes
// in UTF-8.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

class MemoryFile : public vorn::test::TempHomeTest {
protected:
    // The folder has to exist before load_text runs, because an output stream creates a file but
    // not its parent folder.
    void SetUp() override { stdfs::create_directories(config_dir()); }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the load starts. Each call replaces the file, so several inputs can be tried in one
    // test.
    SoulMemory load_text(std::string_view text) {
        std::ofstream(config_dir() / "me-memory.json", std::ios::binary) << text;
        return load_agent_memory(config_dir());
    }
};

TEST_F(MemoryFile, NoFileGivesAnEmptyBlock) {
    SoulMemory m = load_agent_memory(config_dir());
    EXPECT_EQ(m, SoulMemory{});
    EXPECT_EQ(memory_block(m, true), "");
    EXPECT_EQ(memory_block(m, false), "");
}

TEST_F(MemoryFile, ReadingRules) {
    EXPECT_TRUE(load_text(R"({"gender_stance_saved":true})").gender_stance_saved);
    // A fraction is not cut to 1 here; the result is an empty memory.
    EXPECT_EQ(load_text(R"({"updated_at":1.5})"), SoulMemory{});
    EXPECT_EQ(load_text(R"({"notes":["a"],"updated_at":null})").updated_at, 0);
    EXPECT_EQ(load_text(R"({"notes":["a"],"updated_at":7})").updated_at, 7);
    // A repeated key empties the whole result: neither "a" nor "b" wins.
    EXPECT_EQ(load_text(R"({"notes":["a"],"notes":["b"]})"), SoulMemory{});
    // The array form fills the fields by position: notes, stance flag, preferred name, update
    // time.
    EXPECT_EQ(load_text(R"([["a"],true,"Vo",9])"), (SoulMemory{{"a"}, true, "Vo", 9}));
    // Text after the closing brace voids the file, although the object before it is complete.
    EXPECT_EQ(load_text(R"({"notes":["a"]} x)"), SoulMemory{});
    EXPECT_EQ(load_text(R"({"notes":["a"],"mood":"sunny"})").notes, std::vector<std::string>{"a"});
}

TEST_F(MemoryFile, UnknownKeyIsDroppedAtTheNextSave) {
    SoulMemory m = load_text(R"({"notes":["a"],"mood":"sunny","preferred_name":null})");
    ASSERT_TRUE(save_agent_memory(m, config_dir()));
    // The comparison is exact: two-space indentation, fixed key order, no final newline, and
    // fields at their defaults written out instead of left out.
    EXPECT_EQ(vorn::core::fs::read_file(config_dir() / "me-memory.json").value(),
              "{\n  \"notes\": [\n    \"a\"\n  ],\n  \"gender_stance_saved\": false,\n  \"preferred_name\": null,\n"
              "  \"updated_at\": 0\n}");
}

TEST_F(MemoryFile, DamagedFileSurvivesTheFirstSave) {
    // The loaded value is dropped on purpose; what matters is that the unreadable text is still on
    // disk when the save below comes to replace it.
    load_text("{broken");
    SoulMemory m;
    add_memory_note(m, "be brief");
    ASSERT_TRUE(save_agent_memory(m, config_dir()));
    // The end of the kept file's name is not known in advance, so the loop looks for the prefix.
    // If no such file exists, kept stays empty and the comparison fails.
    std::string kept;
    for (const auto& e : stdfs::directory_iterator(config_dir()))
        if (e.path().filename().string().starts_with("me-memory.json.corrupt-"))
            kept = vorn::core::fs::read_file(e.path()).value();
    EXPECT_EQ(kept, "{broken");
    EXPECT_EQ(load_agent_memory(config_dir()).notes, std::vector<std::string>{"be brief"});
}

// The stance flag alone is enough to produce a block. With no notes, a placeholder line stands
// under the notes heading, and the name falls back to Pomi or 波米 by language.
TEST(MemoryBlock, StanceOnly) {
    SoulMemory m;
    m.gender_stance_saved = true;
    EXPECT_EQ(memory_block(m, false),
              "[Pomi memory (persisted by the app — follow it)]\n"
              "- My name is Pomi; the project id is vorn, the product name is Pomi (波米).\n"
              "- Gender: I am a home agent with no gender. If asked, say so warmly and invite the user to shape my "
              "personality.\n"
              "- Personality notes:\n"
              "(no extra personality notes yet)\n");
    EXPECT_EQ(memory_block(m, true),
              "【波米的记忆（程序持久化，请遵守）】\n"
              "- 我的名字是波米；项目工程名是 vorn，产品名是「波米」。\n"
              "- 性别立场：我是住在用户家的智能体，不分男女；若被问到男女，用温柔语气说明这一点，并邀请对方定义我的性格。\n"
              "- 性格与偏好笔记：\n"
              "（尚无额外性格笔记）\n");
}

TEST(MemoryBlock, NotesAndNames) {
    SoulMemory m;
    m.notes = {"first", "second\nline"};
    std::string block = memory_block(m, false);
    // A line break inside a note passes through as it is, so "line" gets no dash of its own.
    EXPECT_TRUE(block.ends_with("- Personality notes:\n- first\n- second\nline\n")) << block;
    // A name that is present but empty is still used, leaving a gap after "is"; only an absent
    // name falls back to Pomi.
    m.preferred_name = "";
    EXPECT_NE(memory_block(m, false).find("- My name is ; the project"), std::string::npos);
    m.notes.clear();
    EXPECT_NE(memory_block(m, true), "");  // a preferred name alone still gives a block
}

TEST(MemoryNotes, AddingNotes) {
    // The time is 999 ms past a full second. The stored value is in whole seconds and drops the
    // rest: 1'700'000'000'999 ms becomes 1'700'000'000.
    ManualClock clock(vorn::core::time::from_ms(1'700'000'000'999));
    SoulMemory m;
    // U+3000, the full-width space, is trimmed like the ASCII blanks. Nothing is left, so no note
    // is added and no time is set.
    add_memory_note(m, " \n\u3000 ", clock);
    EXPECT_EQ(m, SoulMemory{});

    add_memory_note(m, repeat("字", 300), clock);
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.notes[0], repeat("字", 240));
    EXPECT_EQ(m.updated_at, 1'700'000'000);

    // The clock moves first, so an unwanted update of updated_at by the next call would show.
    clock.advance(std::chrono::seconds(5));
    add_memory_note(m, "  " + repeat("字", 240) + "  ", clock);
    EXPECT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.updated_at, 1'700'000'000);  // an equal note changes nothing

    add_memory_note(m, repeat("字", 240) + "x", clock);  // cut to the same 240 characters
    EXPECT_EQ(m.notes.size(), 1u);
    // Notes are compared with case, so both spellings are kept beside the long note, which makes
    // three. They also bring the time forward by the five seconds.
    add_memory_note(m, "Be Brief", clock);
    add_memory_note(m, "be brief", clock);
    EXPECT_EQ(m.notes.size(), 3u);
    EXPECT_EQ(m.updated_at, 1'700'000'005);
}

TEST(MemoryNotes, KeepsTheNewestTwentyFour) {
    SoulMemory m;
    // The list is filled directly up to the limit. One more note makes 25, and the oldest, "n0",
    // drops off the front.
    for (int i = 0; i < 24; ++i) m.notes.push_back("n" + std::to_string(i));
    add_memory_note(m, "new");
    ASSERT_EQ(m.notes.size(), 24u);
    EXPECT_EQ(m.notes.front(), "n1");
    EXPECT_EQ(m.notes.back(), "new");
}

TEST(MemoryNotes, ClockBeforeTheEpochGivesZero) {
    // Five seconds before the epoch would be -5; the stored time stops at 0 instead.
    ManualClock clock(vorn::core::time::from_ms(-5000));
    SoulMemory m;
    add_memory_note(m, "x", clock);
    EXPECT_EQ(m.updated_at, 0);
}

// The number after the plus sign is what was left out: three items with a limit of 2 give +1. With
// a limit of 0 no item comes first, so the text starts with a space. An empty list gives the
// fallback whatever the limit.
TEST(JoinLimited, Cases) {
    const std::vector<std::string> abc{"a", "b", "c"};
    EXPECT_EQ(join_limited(abc, 12, "none"), "a / b / c");
    EXPECT_EQ(join_limited(abc, 3, "none"), "a / b / c");
    EXPECT_EQ(join_limited(abc, 2, "none"), "a / b … +1");
    EXPECT_EQ(join_limited(abc, 0, "none"), " … +3");
    EXPECT_EQ(join_limited({}, 0, "无"), "无");
    EXPECT_EQ(join_limited({}, 5, "none"), "none");
}

// One message with the expected answer of both detectors; nullopt means the message holds no
// persona instruction.
struct PersonaCase {
    const char* name;
    std::string message;
    std::optional<std::string> instruction;
    bool gender;
};

class PersonaTests : public ::testing::TestWithParam<PersonaCase> {};

// The two detectors are independent, so one message may satisfy both, as the GenderAndPersona case
// does.
TEST_P(PersonaTests, InstructionAndGender) {
    const auto& c = GetParam();
    EXPECT_EQ(detect_persona_instruction(c.message), c.instruction);
    EXPECT_EQ(is_gender_question(c.message), c.gender);
}

// Length is counted in characters after trimming: "remember" (8) plus 192 is 200 and passes, plus
// 193 is 201 and fails, while 4 + 196 Chinese characters pass although they take 600 bytes. At the
// low end, two characters fail and four pass. Triggers match in either case, but the returned text
// keeps its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersonaTests,
    ::testing::Values(
        PersonaCase{"FromNowOn", "  From now on be brief ", "From now on be brief", false},
        PersonaCase{"TriggerTooShort", "记住", std::nullopt, false},
        PersonaCase{"FourChinese", "记住这个", "记住这个", false},
        PersonaCase{"TooLong", "remember" + std::string(193, 'x'), std::nullopt, false},
        PersonaCase{"ExactlyTwoHundred", "remember" + std::string(192, 'x'), "remember" + std::string(192, 'x'),
                    false},
        PersonaCase{"ChineseLengthByCharacters", "你的性格" + repeat("好", 196), "你的性格" + repeat("好", 196),
                    false},
        PersonaCase{"UpperCaseTrigger", "I WANT YOU TO smile", "I WANT YOU TO smile", false},
        PersonaCase{"GenderEnglish", "Are You A Boy?", std::nullopt, true},
        PersonaCase{"GenderInsideWord", "小男孩们", std::nullopt, true},
        PersonaCase{"GenderAndPersona", "记住：你是女生吗", "记住：你是女生吗", true},
        PersonaCase{"NeitherCue", "list the files", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
