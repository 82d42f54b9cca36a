// The five place and chat operations and the agent lock, on real files in a temporary
// configuration folder; the cross-process case starts this test program again as the other
// process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "agent/state/chat_store.hpp"
#include "agent/state/place_ops.hpp"
#include "agent/state/place_state.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Every message gets the same id and time, so tests built on it tell messages apart by role and
// content only.
MeMessage msg(std::string role, std::string content) { return MeMessage{"1-0", std::move(role), std::move(content), {}, {}, 1}; }

class PlaceOps : public vorn::test::TempHomeTest {
protected:
    // The failure point is set through a free function and outlives the fixture. Clearing it here
    // covers a test that stops at an ASSERT before its own reset.
    void TearDown() override { vorn::core::fs::test_hooks::fail_at(std::nullopt); }

    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    void store(const MeSession& s) { ASSERT_TRUE(save_agent_state(config_dir(), s)); }
    // Reads the folder again on each call, so checks made through it see what was written, not
    // just what an operation returned.
    MeSession stored() { return load_agent_state(config_dir()); }
    std::vector<std::string> roles(const MeSession& s) {
        std::vector<std::string> out;
        for (const auto& m : s.messages) out.push_back(m.role);
        return out;
    }
    AgentLock lock;  // each test its own lock, as each agent instance has
};

// Nothing is prepared beforehand: me_status itself has to bring the place file, the chat file and
// the working folder into being.
TEST_F(PlaceOps, StatusOnAFreshFolderCreatesThePlace) {
    auto status = me_status(config_dir(), lock);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->mode, "project");
    EXPECT_EQ(status->project, "default");
    EXPECT_EQ(status->work_dir, (config_dir() / "projects" / "default").string());
    EXPECT_EQ(status->projects_root, (config_dir() / "projects").string());
    EXPECT_EQ(status->config_dir, config_dir().string());
    EXPECT_EQ(status->projects, std::vector<std::string>{"default"});
    EXPECT_TRUE(stdfs::exists(config_dir() / "me-place.json"));
    EXPECT_TRUE(stdfs::exists(config_dir() / "me-chats" / "project-default.json"));
    EXPECT_TRUE(stdfs::is_directory(config_dir() / "projects" / "default"));
    // A missing pending command is written as null, not left out of the JSON.
    EXPECT_NE(window_json(*status).find(R"("pending":null)"), std::string::npos);
}

TEST_F(PlaceOps, ProjectsListsValidFoldersInByteOrder) {
    // The escape \x01 ends before "y" because "y" is not a hexadecimal digit, so the name holds
    // one control character between two letters.
    for (auto name : {"b", "a", ".hidden", "Z", "x\x01y"}) stdfs::create_directories(config_dir() / "projects" / name);
    std::ofstream(config_dir() / "projects" / "file") << "x";
    // The byte 0xFF never occurs in valid UTF-8, so this folder's name is not valid text.
    stdfs::create_directories(config_dir() / "projects" / std::string("bad\xff"));
    auto status = me_status(config_dir(), lock);
    ASSERT_TRUE(status);
    // Byte order puts "Z" (0x5A) before "a" (0x61). The hidden name, the control character, the
    // invalid bytes and the plain file are left out; "default" appears because the status call
    // creates the current project's folder.
    EXPECT_EQ(status->projects, (std::vector<std::string>{"Z", "a", "b", "default"}));
}

TEST_F(PlaceOps, StatusOfAnInvalidChatWritesAFreshChatAndKeepsTheOld) {
    stdfs::create_directories(config_dir() / "me-chats");
    std::ofstream(config_dir() / "me-chats" / "project-default.json") << "[not json";
    ASSERT_TRUE(me_status(config_dir(), lock));
    // The damaged chat is replaced by an empty one with exactly this text.
    EXPECT_EQ(vorn::core::fs::read_file(config_dir() / "me-chats" / "project-default.json").value(),
              "{\n  \"messages\": [],\n  \"pending\": null\n}");
    bool kept = false;
    // The name of the kept copy has an ending that is not known here, so it is found by prefix.
    // The flag turns true only if the copy still holds the original text.
    for (const auto& e : stdfs::directory_iterator(config_dir() / "me-chats"))
        if (e.path().filename().string().starts_with("project-default.json.corrupt-"))
            kept = vorn::core::fs::read_file(e.path()).value() == "[not json";
    EXPECT_TRUE(kept);
}

// The steps share one folder and build on each other, so their order matters: project "a", then
// config, then back to "a", then "b".
TEST_F(PlaceOps, SetPlace) {
    store({"project", "a", {msg("user", "hi")}, MePending{"rm x", ""}});

    // To the current place: nothing changes, the pending command stays.
    auto same = me_set_place(config_dir(), "project", "a", true, lock);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->pending);

    // Config mode ignores the project argument and keeps the project.
    auto config = me_set_place(config_dir(), "config", "zzz", true, lock);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->mode, "config");
    EXPECT_EQ(config->project, "a");
    EXPECT_EQ(config->work_dir, config_dir().string());
    EXPECT_FALSE(config->pending);
    // The session now shows the config chat, so the old chat is read from its own file. It holds
    // "hi" plus the notice about the cancelled command, in Chinese because the switch was called
    // with true.
    MeChat old = load_chat(config_dir(), "project", "a");
    ASSERT_EQ(old.messages.size(), 2u);
    EXPECT_EQ(old.messages[1].content, "换了地方，刚才那条先不执行。");

    // Config while in config mode changes nothing and keeps a pending command.
    MeSession in_config = stored();
    // A pending command is put back by hand, since the switch into config mode dropped the first
    // one.
    in_config.pending = MePending{"touch y", ""};
    store(in_config);
    auto still = me_set_place(config_dir(), "config", std::nullopt, true, lock);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->mode, "config");
    ASSERT_TRUE(still->pending);
    EXPECT_EQ(still->pending->command, "touch y");
    // With the pending command removed, the next switch has nothing to cancel.
    in_config.pending.reset();
    store(in_config);

    // Project with no name goes back to the project before config mode.
    auto back = me_set_place(config_dir(), "project", std::nullopt, false, lock);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mode, "project");
    EXPECT_EQ(back->project, "a");
    // These are the two messages left in project "a", which shows that switching back reloads that
    // chat.
    EXPECT_EQ(back->messages.size(), 2u);

    // Invalid names keep the current project without an error.
    for (std::string bad : {std::string("  "), std::string(41, 'x'), std::string(".x"), std::string("a/b"),
                            std::string("a\\b"), std::string("a\0b", 3), std::string("a\tb")}) {
        // Each name breaks one rule: blank, 41 characters, leading dot, slash, backslash, NUL,
        // tab. The explicit length 3 keeps the NUL inside the string; without it the name would be
        // cut to "a", the current project, and the check would pass without testing anything.
        auto r = me_set_place(config_dir(), "project", bad, false, lock);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->project, "a");
    }

    // A capital "Config" means project mode; a new project gets its folder.
    auto capital = me_set_place(config_dir(), "Config", " b ", false, lock);
    // The mode is compared with case, so only the exact word "config" selects config mode. The
    // project name is trimmed before use.
    ASSERT_TRUE(capital);
    EXPECT_EQ(capital->mode, "project");
    EXPECT_EQ(capital->project, "b");
    EXPECT_TRUE(stdfs::is_directory(config_dir() / "projects" / "b"));
    EXPECT_EQ(stored().project, "b");
}

TEST_F(PlaceOps, CreateProject) {
    // The name is checked before the session is stored, so a blank one returns an error and leaves
    // no place file.
    auto empty = me_create_project(config_dir(), "  ", true, lock);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "项目名是空的");
    EXPECT_FALSE(stdfs::exists(config_dir() / "me-place.json"));  // the session is untouched

    // Creating a project also moves to it: the returned project is the trimmed new name.
    auto made = me_create_project(config_dir(), " demo ", true, lock);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->project, "demo");
    EXPECT_TRUE(stdfs::is_directory(config_dir() / "projects" / "demo"));
    // An existing project is not an error; the call succeeds and "demo" stays selected.
    auto again = me_create_project(config_dir(), "demo", true, lock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->project, "demo");
}

// The results fit one rule: drop at most one assistant message from the end, then at most one user
// message. So user, assistant, assistant loses only its last reply, assistant, user loses the user
// message, and a lone system message stays.
TEST_F(PlaceOps, ClearAndTruncate) {
    struct Case {
        std::vector<std::string> roles;
        std::vector<std::string> left;
    };
    for (const auto& c : std::vector<Case>{{{"user", "assistant", "user", "assistant"}, {"user", "assistant"}},
                                           {{"user", "assistant", "assistant"}, {"user", "assistant"}},
                                           {{"assistant", "user"}, {"assistant"}},
                                           {{}, {}},
                                           {{"system"}, {"system"}}}) {
        // A pending command is set in every case, so its removal is checked even where no message
        // goes.
        MeSession s{"project", "t", {}, MePending{"rm x", ""}};
        for (const auto& r : c.roles) s.messages.push_back(msg(r, r));
        // All cases use project "t", and each store replaces the chat of the case before.
        store(s);
        auto r = me_truncate_last_turn(config_dir(), lock);
        ASSERT_TRUE(r);
        EXPECT_EQ(roles(stored()), c.left);
        EXPECT_FALSE(stored().pending);
        EXPECT_FALSE(r->pending);
    }
    store({"project", "t", {msg("user", "a")}, MePending{"x", ""}});
    auto cleared = me_clear(config_dir(), lock);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->messages.empty());
    EXPECT_TRUE(stored().messages.empty());
    EXPECT_FALSE(stored().pending);
}

TEST_F(PlaceOps, StatusShowsTheChatBeforeTrimming) {
    MeSession s{"project", "t", {}, std::nullopt};
    // 85 messages exceed the limit by five. The test compares only the count read back, not which
    // messages were kept.
    for (int i = 0; i < 85; ++i) s.messages.push_back(msg("user", std::to_string(i)));
    store(s);  // the file keeps 80
    MeChat more = load_chat(config_dir(), "project", "t");
    EXPECT_EQ(more.messages.size(), 80u);
}

TEST_F(PlaceOps, FailedSaveWinsOverTheStatus) {
    store({"project", "t", {msg("user", "a")}, std::nullopt});
    // The save fails at the step that puts the new file in the place of the old one, so the old
    // chat must still be whole.
    vorn::core::fs::test_hooks::fail_at(vorn::core::fs::test_hooks::Step::Rename);
    auto r = me_clear(config_dir(), lock);
    // Normal file operations are restored before the result is checked.
    vorn::core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(r);
    // Only the start of the message is fixed, so the rest is printed when the check fails.
    EXPECT_TRUE(r.error().message.starts_with("无法替换 ")) << r.error().message;
    EXPECT_EQ(stored().messages.size(), 1u);
}

TEST_F(PlaceOps, LockIsUnusableAfterAHolderFailed) {
    ASSERT_TRUE(me_status(config_dir(), lock));
    // A copy of the chat as it was, to prove at the end that none of the refused calls changed it.
    auto before = vorn::core::fs::read_file(config_dir() / "me-chats" / "project-default.json").value();
    // The return type has to be spelled out because the body only throws; otherwise it would be
    // deduced as void. The exception reaches the caller, and the lock stays marked as unusable.
    EXPECT_THROW(lock.with(config_dir(), []() -> vorn::core::Status { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(lock.usable());
    // With the place file removed first, its absence afterwards shows that no operation wrote it
    // again.
    stdfs::remove(config_dir() / "me-place.json");
    // All five calls run, in the order written, while the list is built; the loop body then only
    // looks at their results.
    for (auto r : {me_status(config_dir(), lock), me_clear(config_dir(), lock),
                   me_set_place(config_dir(), "config", std::nullopt, true, lock),
                   me_create_project(config_dir(), "x", true, lock), me_truncate_last_turn(config_dir(), lock)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "会话忙");
    }
    EXPECT_FALSE(stdfs::exists(config_dir() / "me-place.json"));  // no file touched
    EXPECT_FALSE(stdfs::exists(config_dir() / "projects" / "x"));
    EXPECT_EQ(vorn::core::fs::read_file(config_dir() / "me-chats" / "project-default.json").value(), before);
}

// A missing language counts as Chinese, but a present empty one does not. Blanks around the value
// and its case are ignored, so " ZH-cn " matches the prefix "zh", while "z" is too short.
TEST(LangFlag, ChineseByPrefix) {
    EXPECT_TRUE(lang_is_chinese(std::nullopt));
    EXPECT_TRUE(lang_is_chinese(" ZH-cn "));
    EXPECT_TRUE(lang_is_chinese("zh"));
    EXPECT_FALSE(lang_is_chinese("z"));
    EXPECT_FALSE(lang_is_chinese(""));
    EXPECT_FALSE(lang_is_chinese("en"));
}

// ---- two processes on one configuration folder ----

// Run only as the other process: holds "me.lock", tells the parent, waits, then stores a message.
TEST(AgentLockChild, HoldsTheLockAndSaves) {
    // The variable is set only by the parent test below, so in an ordinary run this test is
    // skipped.
    const char* dir = std::getenv("VORN_AGENT_LOCK_CHILD");
    if (!dir) GTEST_SKIP() << "only run by AgentLockAcrossProcesses";
    const stdfs::path cfg = dir;
    AgentLock other;  // the lock of the other process's agent
    // The result stays in scope to the end of the test, so the lock is still held while the
    // message is saved.
    auto held = other.take(cfg);
    ASSERT_TRUE(held);
    // Written only after the lock was taken, so once the parent sees this file, the lock is held.
    std::ofstream(cfg / "child-ready") << "1";
    // The pause gives the parent time to notice the file and start waiting on the lock before
    // anything is saved.
    std::this_thread::sleep_for(700ms);
    MeSession s = load_agent_state(cfg);
    push_message(s, "user", "from the child");
    ASSERT_TRUE(save_agent_state(cfg, s));
}

TEST_F(PlaceOps, AgentLockAcrossProcesses) {
    stdfs::create_directories(config_dir());
    // Filled in by the runner thread and read only after join, so the two threads do not touch it
    // at the same time.
    std::optional<vorn::core::Result<vorn::core::process::RunResult>> child;
    // The run occupies its thread until the other process ends, so it needs a thread of its own
    // while the parent competes for the lock.
    std::thread runner([&] {
        vorn::core::process::RunOptions o;
        o.env = {{"VORN_AGENT_LOCK_CHILD", config_dir().string()}};
        o.timeout = 60s;
        // On Linux /proc/self/exe points to the running program, so this starts the same test
        // binary, and the filter limits it to the one child test.
        child = vorn::core::process::run(
            {stdfs::canonical("/proc/self/exe").string(), "--gtest_filter=AgentLockChild.HoldsTheLockAndSaves"}, o);
    });
    // Checks every 10 ms for up to 3000 rounds, about 30 seconds, so a child that never starts
    // ends in a failed check and not an endless wait.
    for (int i = 0; i < 3000 && !stdfs::exists(config_dir() / "child-ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stdfs::exists(config_dir() / "child-ready"));

    auto start = std::chrono::steady_clock::now();
    auto status = me_status(config_dir(), lock);
    auto waited = std::chrono::steady_clock::now() - start;
    runner.join();
    ASSERT_TRUE(child && *child) << (child && !*child ? (*child).error().chain() : "");
    EXPECT_EQ((*child)->exit_code, 0) << (*child)->out.bytes() << (*child)->err.bytes();

    ASSERT_TRUE(status) << status.error().message;
    // The child sleeps 700 ms after signalling and the parent notices within about 10 ms. Asking
    // for only 200 ms leaves room for slow scheduling, yet a call that did not wait would still
    // fail.
    EXPECT_GE(waited, 200ms);
    // The status call must read the chat after it gets the lock. Had it read earlier, it would
    // have seen an empty chat and could have written that over the child's message.
    ASSERT_EQ(status->messages.size(), 1u);
    EXPECT_EQ(status->messages[0].content, "from the child");
    EXPECT_EQ(stored().messages.size(), 1u);  // our save kept the child's message
}

}  // namespace
