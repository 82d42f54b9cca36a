// The place file, the carry-over of the older single session file, saving and switching, and
// how the agent's files are written: atomically, owner-only, damaged files kept aside.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/state/chat_store.hpp"
#include "agent/state/memory.hpp"
#include "agent/state/place_state.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
namespace hooks = vorn::core::fs::test_hooks;

class PlaceState : public vorn::test::TempHomeTest {
protected:
    void SetUp() override { stdfs::create_directories(config_dir()); }
    // An injected failure would otherwise carry over into the next test when an ASSERT ends this
    // one early.
    void TearDown() override { hooks::fail_at(std::nullopt); }

    // Parent folders are created first, so a test can write "me-chats/project-b.json" without
    // preparing me-chats.
    void write(const stdfs::path& rel, std::string_view text) {
        stdfs::create_directories((config_dir() / rel).parent_path());
        std::ofstream(config_dir() / rel, std::ios::binary) << text;
    }
    std::string read(const stdfs::path& rel) { return vorn::core::fs::read_file(config_dir() / rel).value_or("<none>"); }
    bool exists(const stdfs::path& rel) { return stdfs::exists(config_dir() / rel); }
    // Directory iteration has no fixed order, hence the sort. A kept damaged copy starts with the
    // full name of its original, so it comes right after it.
    std::vector<std::string> names_in(const stdfs::path& rel) {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(config_dir() / rel)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    static MeMessage msg(std::string content) { return MeMessage{"1-0", "user", std::move(content), {}, {}, 1}; }
};

TEST_F(PlaceState, FreshFolderGivesProjectDefault) {
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.mode, "project");
    EXPECT_EQ(s.project, "default");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_FALSE(exists("me-place.json"));  // loading writes nothing
}

// The raw text of a place file and the mode and project it should be read as.
struct PlaceCase {
    const char* name;
    const char* file;
    const char* mode;
    const char* project;
};

// Adds the parameter to the PlaceState fixture; TestWithParam would bring its own base class in
// place of these helpers.
class PlaceFile : public PlaceState, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PlaceFile, ReadsAsTheCheckedPlace) {
    write("me-place.json", GetParam().file);
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.mode, GetParam().mode);
    EXPECT_EQ(s.project, GetParam().project);
}

// Only the exact word "config" gives config mode; other spellings and an empty text give project
// mode. A project name that fails its check becomes "default". A repeated key voids the whole
// file: both values say config, yet the result is project mode.
INSTANTIATE_TEST_SUITE_P(Cases, PlaceFile,
                         ::testing::Values(PlaceCase{"Config", R"({"mode":"config","project":"a"})", "config", "a"},
                                           PlaceCase{"CapitalConfig", R"({"mode":"Config"})", "project", "default"},
                                           PlaceCase{"UpperNoProject", R"({"mode":"CONFIG"})", "project", "default"},
                                           PlaceCase{"PathProject", R"({"project":"../x"})", "project", "default"},
                                           PlaceCase{"TrimmedProject", R"({"project":" b "})", "project", "b"},
                                           PlaceCase{"ArrayForm", R"(["project","demo"])", "project", "demo"},
                                           PlaceCase{"Unparsable", "x{", "project", "default"},
                                           PlaceCase{"RepeatedKey", R"({"mode":"config","mode":"config"})",
                                                     "project", "default"},
                                           PlaceCase{"EmptyTexts", R"({"mode":"","project":""})", "project",
                                                     "default"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaceState, TrimmedProjectChoosesItsChatFile) {
    // The stored name has blanks around it while the chat file is project-b.json, so the chat is
    // found only if trimming comes before the file name is built.
    write("me-place.json", R"({"mode":"project","project":" b "})");
    write("me-chats/project-b.json", R"({"messages":[{"id":"1-0","role":"user","content":"in b","created_at":1}]})");
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.project, "b");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].content, "in b");
}

TEST_F(PlaceState, LegacySessionIsCarriedOverOnce) {
    // The old file holds place and chat together. Here the mode is config and the project is
    // empty.
    write("me-session.json",
          R"({"mode":"config","project":"","messages":[)"
          R"({"id":"1-0","role":"user","content":"a","created_at":1},)"
          R"({"id":"2-1","role":"assistant","content":"b","created_at":2},)"
          R"({"id":"3-2","role":"user","content":"c","created_at":3}],"pending":null})");
    // Unlike a load from an empty folder, this one writes: it splits the old file into a place
    // file and a chat file.
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.mode, "config");
    EXPECT_EQ(s.messages.size(), 3u);
    // The empty project was replaced by "default" before the place was written.
    EXPECT_EQ(read("me-place.json"), "{\n  \"mode\": \"config\",\n  \"project\": \"default\"\n}");
    // The messages go to the chat of the stored mode, here config.json, and all three arrive.
    EXPECT_EQ(read_me_chat(read("me-chats/config.json")).value().messages.size(), 3u);
    // The old file is renamed, so a later load no longer finds it under its first name; this is
    // what limits the carry-over to one time.
    EXPECT_TRUE(exists("me-session.json.bak"));
    EXPECT_FALSE(exists("me-session.json"));
}

TEST_F(PlaceState, DamagedLegacySessionStillMigrates) {
    // Unreadable content does not stop the carry-over: the default place and an empty chat are
    // written, and the raw text survives in the .bak file.
    write("me-session.json", "{not json");
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.mode, "project");
    EXPECT_EQ(s.project, "default");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(read("me-place.json"), "{\n  \"mode\": \"project\",\n  \"project\": \"default\"\n}");
    EXPECT_EQ(read("me-chats/project-default.json"), "{\n  \"messages\": [],\n  \"pending\": null\n}");
    EXPECT_EQ(read("me-session.json.bak"), "{not json");
}

TEST_F(PlaceState, LegacyProjectIsTrimmed) {
    // Mode, messages and the second part of the pending command are absent and take their
    // defaults. The trimmed name decides the chat file, and the pending command comes along.
    write("me-session.json", R"({"project":" p ","pending":{"command":"rm x"}})");
    MeSession s = load_agent_state(config_dir());
    EXPECT_EQ(s.project, "p");
    ASSERT_TRUE(s.pending);
    EXPECT_EQ(s.pending->command, "rm x");
    EXPECT_TRUE(exists("me-chats/project-p.json"));
}

TEST_F(PlaceState, SwitchNotesThePendingCommandInTheOldChat) {
    // This session is changed in place by the switch, so s shows the new place while the old chat
    // has to be read from its file.
    MeSession s{"project", "a", {msg("hello")}, MePending{"rm x", "p"}};
    ASSERT_TRUE(save_agent_state(config_dir(), s));
    write("me-chats/project-b.json", R"({"messages":[{"id":"1-0","role":"user","content":"in b","created_at":1}]})");
    ASSERT_TRUE(switch_agent_place(s, config_dir(), "project", "b", true));
    MeChat a = read_me_chat(read("me-chats/project-a.json")).value();
    // The chat had one message, "hello"; the switch added the notice and removed the pending
    // command.
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].content, "换了地方，刚才那条先不执行。");
    EXPECT_FALSE(a.pending);
    EXPECT_EQ(s.project, "b");
    // The session's messages were replaced by those of project "b", not merged with them.
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].content, "in b");
}

// One session passes through all four switches, so each result depends on the project the previous
// one left.
TEST_F(PlaceState, SwitchTrimsAndKeepsTheProjectOnABadName) {
    MeSession s{"config", "a", {}, std::nullopt};
    ASSERT_TRUE(switch_agent_place(s, config_dir(), "project", "  b  ", false));
    EXPECT_EQ(s.mode, "project");
    EXPECT_EQ(s.project, "b");
    // Set back by hand, so that the next call changes the mode and gets a bad name at once: the
    // mode changes and the project stays "b".
    s.mode = "config";
    ASSERT_TRUE(switch_agent_place(s, config_dir(), "project", ".x", false));
    EXPECT_EQ(s.mode, "project");
    EXPECT_EQ(s.project, "b");
    // "Config" with a capital counts as project mode, so "c" is accepted as the project.
    ASSERT_TRUE(switch_agent_place(s, config_dir(), "Config", "c", false));
    EXPECT_EQ(s.mode, "project");
    EXPECT_EQ(s.project, "c");
    // In config mode the project argument is ignored, so "c" is kept for the way back.
    ASSERT_TRUE(switch_agent_place(s, config_dir(), "config", "z", false));
    EXPECT_EQ(s.mode, "config");
    EXPECT_EQ(s.project, "c");
}

// The project name has no influence on the text for config mode.
TEST(DescribePlace, BothLanguages) {
    EXPECT_EQ(describe_place(true, "config", "x"), "应用配置目录里");
    EXPECT_EQ(describe_place(false, "config", "x"), "the app config directory");
    EXPECT_EQ(describe_place(true, "project", "demo"), "项目「demo」里");
    EXPECT_EQ(describe_place(false, "project", "demo"), "project \"demo\"");
}

// ---- how the files are written ----

TEST_F(PlaceState, NewFilesAreOwnerOnly) {
    // A default session is enough to create the place file, the chat folder and the chat file.
    ASSERT_TRUE(save_agent_state(config_dir(), MeSession{}));
    SoulMemory memory;
    add_memory_note(memory, "be brief");
    ASSERT_TRUE(save_agent_memory(memory, config_dir()));
    // 0600 lets only the owner read and write. The folder has 0700 because entering a directory
    // also needs the execute bit.
    EXPECT_EQ(vorn::core::fs::file_mode(config_dir() / "me-place.json").value(), 0600u);
    EXPECT_EQ(vorn::core::fs::file_mode(config_dir() / "me-chats" / "project-default.json").value(), 0600u);
    EXPECT_EQ(vorn::core::fs::file_mode(config_dir() / "me-memory.json").value(), 0600u);
    EXPECT_EQ(vorn::core::fs::file_mode(config_dir() / "me-chats").value(), 0700u);
    // No temporary file is left behind.
    EXPECT_EQ(names_in("me-chats"), std::vector<std::string>{"project-default.json"});
}

TEST_F(PlaceState, FailedRenameKeepsEveryOldFile) {
    MeSession s{"project", "demo", {msg("old")}, std::nullopt};
    ASSERT_TRUE(save_agent_state(config_dir(), s));
    SoulMemory memory;
    add_memory_note(memory, "old note");
    ASSERT_TRUE(save_agent_memory(memory, config_dir()));
    // The three texts are taken after a good save and before the failure is switched on, as the
    // reference for the checks below.
    const std::string place = read("me-place.json");
    const std::string chat = read("me-chats/project-demo.json");
    const std::string mem = read("me-memory.json");

    // Stays on for all three saves that follow, so each must fail at the rename.
    hooks::fail_at(hooks::Step::Rename);
    s.messages.push_back(msg("new"));
    // Moves to config mode so that the place file would change and a new chat file would be
    // needed.
    auto saved = save_agent_state(config_dir(), MeSession{"config", "demo", s.messages, std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("无法替换 ")) << saved.error().message;
    // The save above stopped at the place file, so the chat write is tried on its own here.
    auto chat_saved = save_chat(config_dir(), "project", "demo", MeChat{s.messages, std::nullopt});
    ASSERT_FALSE(chat_saved);
    EXPECT_TRUE(chat_saved.error().message.starts_with("无法替换 "));
    // The note enters the object in memory even though the save fails; only the file has to keep
    // its old content.
    add_memory_note(memory, "new note");
    auto mem_saved = save_agent_memory(memory, config_dir());
    ASSERT_FALSE(mem_saved);
    EXPECT_TRUE(mem_saved.error().message.starts_with("无法替换 "));
    hooks::fail_at(std::nullopt);

    EXPECT_EQ(read("me-place.json"), place);
    EXPECT_EQ(read("me-chats/project-demo.json"), chat);
    EXPECT_EQ(read("me-memory.json"), mem);
    EXPECT_FALSE(exists("me-chats/config.json"));  // a failed place write leaves the chat unwritten
    // The old chat is the only name in the folder, so the failed writes left no temporary file
    // either.
    EXPECT_EQ(names_in("me-chats"), std::vector<std::string>{"project-demo.json"});
}

TEST_F(PlaceState, DamagedFilesAreKeptAsideBeforeTheFirstSave) {
    write("me-chats/project-default.json", "{\"messages\": [oops");
    write("me-place.json", "x{");
    // Both files are unreadable, so the session holds defaults; saving it must not destroy the
    // damaged texts.
    MeSession s = load_agent_state(config_dir());
    EXPECT_TRUE(s.messages.empty());
    ASSERT_TRUE(save_agent_state(config_dir(), s));

    auto chats = names_in("me-chats");
    // Two names are expected: the fresh chat and the damaged one kept beside it.
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0], "project-default.json");
    EXPECT_TRUE(chats[1].starts_with("project-default.json.corrupt-")) << chats[1];
    EXPECT_EQ(read(stdfs::path("me-chats") / chats[1]), "{\"messages\": [oops");
    EXPECT_EQ(read("me-chats/project-default.json"), "{\n  \"messages\": [],\n  \"pending\": null\n}");

    bool place_aside = false;
    // An empty relative path lists the configuration folder itself. The flag becomes true only if
    // the copy still holds "x{".
    for (const auto& name : names_in(""))
        if (name.starts_with("me-place.json.corrupt-")) place_aside = read(name) == "x{";
    EXPECT_TRUE(place_aside);

    // A readable file is replaced in place, with nothing kept aside.
    ASSERT_TRUE(save_agent_state(config_dir(), s));
    // Still two: the second save met a valid chat and set no further copy aside.
    EXPECT_EQ(names_in("me-chats").size(), 2u);
}

}  // namespace
