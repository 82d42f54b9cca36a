/*
 * Checks user environment variables end to end inside a temporary home folder. Setting or clearing
 * a name stores an entry in env.sh and puts a marked block that sources it into the shell start
 * files; deleting takes the entry out, and the block goes with the last one. The tests look at the
 * outcome from several sides: the bytes on disk, what real shells print, what this process sees
 * and what its children inherit. The process overlay and the injected write failure are shared by
 * the whole test program, so the fixture resets them after a test.
 */
#include "core/os/user_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace proc = vorn::core::process;
namespace sys = vorn::core::os;
namespace stdfs = std::filesystem;

namespace {

// A file that can't be read becomes a marker text, so a comparison with real content fails and
// shows why.
std::string read(const stdfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

void write(const stdfs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Names the tests use; saved, removed for the test and restored after.
const char* const kNames[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "VORN_T_A", "VORN_T_B", "VORN_T_Q"};

class UserEnvTest : public vorn::test::TempHomeTest {
protected:
    void SetUp() override {
        for (const char* n : kNames) {
            // The value is copied before unsetenv, after which the pointer may be stale. A name
            // that was not set is not recorded; an empty value is.
            if (const char* v = ::getenv(n)) saved_.emplace_back(n, v);
            ::unsetenv(n);
        }
        // Debian's skeleton files, as a new user has them.
        stdfs::copy_file("/etc/skel/.profile", home() / ".profile");
        // This file returns early in a shell that is not interactive, so a block at its end is
        // reached with -i but not by a login shell running a command; that one needs the block in
        // .profile.
        stdfs::copy_file("/etc/skel/.bashrc", home() / ".bashrc");
    }
    void TearDown() override {
        proc::test_hooks::clear_process_env_overlay();
        fs::test_hooks::fail_at(std::nullopt);
        // Unset first, since a test may have set a name that had no value before; the next loop
        // brings back the recorded ones.
        for (const char* n : kNames) ::unsetenv(n);
        for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    }

    // What a new shell prints for `name`: only the rc files can give it a value (the run
    // removes it from what the shell inherits). "<unset>" when it has none.
    std::string shell_value(const std::vector<std::string>& shell, const std::string& name) {
        proc::RunOptions o;
        // Without this the shell would inherit the value from our overlay, and the result would
        // say nothing about the rc files.
        o.env = {{name, std::nullopt}};
        o.timeout = std::chrono::seconds(20);
        std::vector<std::string> argv = shell;
        // The expansion has no colon, so the fallback appears for an unset name but not for an
        // empty one; printf '%s' adds no line feed, which keeps the comparison byte exact.
        argv.push_back("printf '%s' \"${" + name + "-<unset>}\"");
        auto r = proc::run(argv, o);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        return r ? r->out.bytes() : std::string("<failed>");
    }
    // What a child of ours sees for `name`.
    std::string child_value(const std::string& name) {
        // A plain sh -c reads no rc file, so what it prints comes from the environment that run()
        // hands over.
        auto r = proc::run({"/bin/sh", "-c", "printf '%s' \"${" + name + "-<unset>}\""});
        EXPECT_TRUE(r);
        return r ? r->out.bytes() : std::string("<failed>");
    }

    stdfs::path env_file() const { return config_dir() / "env.sh"; }

    std::vector<std::pair<std::string, std::string>> saved_;
};

// A login shell reads .profile. bash does so when the home has no .bash_profile or .bash_login, as
// with the files copied by SetUp.
const std::vector<std::string> kLoginSh = {"sh", "-lc"};
const std::vector<std::string> kLoginBash = {"bash", "-lc"};
const std::vector<std::string> kInteractiveBash = {"bash", "-ic"};

}  // namespace

TEST_F(UserEnvTest, ASetValueReachesLoginAndInteractiveShellsAndOurChildrenByteForByte) {
    ASSERT_TRUE(sys::set_user_env_var("ANTHROPIC_BASE_URL", "http://127.0.0.1:18080"));
    for (const auto& shell : {kLoginSh, kLoginBash, kInteractiveBash})
        EXPECT_EQ(shell_value(shell, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:18080") << shell[0] << shell[1];
    EXPECT_EQ(child_value("ANTHROPIC_BASE_URL"), "http://127.0.0.1:18080");

    // The single quote is the hard one: it would end the quoted string, so the file holds it as
    // '\'' (close, escaped quote, reopen).
    const std::string tricky = "it's $HOME and `id` \\ \"q\" ; *  two  spaces ";
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_Q", tricky));
    for (const auto& shell : {kLoginSh, kInteractiveBash}) EXPECT_EQ(shell_value(shell, "VORN_T_Q"), tricky);
    EXPECT_EQ(child_value("VORN_T_Q"), tricky);
    EXPECT_EQ(sys::read_user_env_var("VORN_T_Q"), tricky);

    // One line per name, sorted; owner-only.
    EXPECT_EQ(read(env_file()),
              "export ANTHROPIC_BASE_URL='http://127.0.0.1:18080'\n"
              "export VORN_T_Q='it'\\''s $HOME and `id` \\ \"q\" ; *  two  spaces '\n");
    EXPECT_EQ(*fs::file_mode(env_file()), 0600u);
    EXPECT_EQ(sys::reg_query_values("HKCU\\Environment"),
              (std::vector<sys::RegValue>{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:18080"}, {"VORN_T_Q", tricky}}));
    // The key path is matched without regard to case, unlike the variable names.
    EXPECT_EQ(sys::reg_query_values("hkcu\\environment").size(), 2u);
    EXPECT_TRUE(sys::reg_query_values("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run").empty());
    // Names are exact.
    EXPECT_EQ(sys::read_user_env_var("anthropic_base_url"), std::nullopt);
}

// Clear and delete differ: clear stores an unset line that hides a value from the user's own
// files, delete drops the entry so that value shows again.
TEST_F(UserEnvTest, ClearHidesTheUsersOwnValueAndDeleteBringsItBack) {
    {
        std::ofstream f(home() / ".bashrc", std::ios::app);
        f << "export ANTHROPIC_API_KEY=sk-user\n";
    }
    // The program itself was started from such a shell.
    ::setenv("ANTHROPIC_API_KEY", "sk-user", 1);
    ASSERT_EQ(shell_value(kInteractiveBash, "ANTHROPIC_API_KEY"), "sk-user");

    ASSERT_TRUE(sys::clear_user_env_var("ANTHROPIC_API_KEY"));
    // The block stands at the end of .bashrc, after the user's export, so this line runs last and
    // wins.
    EXPECT_EQ(read(env_file()), "unset ANTHROPIC_API_KEY\n");
    EXPECT_EQ(shell_value(kInteractiveBash, "ANTHROPIC_API_KEY"), "<unset>");
    EXPECT_EQ(child_value("ANTHROPIC_API_KEY"), "<unset>");
    EXPECT_EQ(proc::process_env("ANTHROPIC_API_KEY"), std::nullopt);
    // An unset entry is no value.
    EXPECT_EQ(sys::read_user_env_var("ANTHROPIC_API_KEY"), std::nullopt);
    EXPECT_TRUE(sys::reg_query_values("HKCU\\Environment").empty());

    sys::delete_user_env_var("ANTHROPIC_API_KEY");
    EXPECT_EQ(shell_value(kInteractiveBash, "ANTHROPIC_API_KEY"), "sk-user");
    // Deleting an unset entry makes the overlay forget the name, so the value this process was
    // started with is passed on again.
    EXPECT_EQ(child_value("ANTHROPIC_API_KEY"), "sk-user");
    EXPECT_FALSE(stdfs::exists(env_file()));
}

// The opposite of a deleted unset entry: here the entry held a value, so the inherited old-ours
// counts as a leftover of ours and must stay hidden after the delete.
TEST_F(UserEnvTest, DeletingASetValueTakesItOutOfOurEnvironmentToo) {
    // Started from a shell that had read an earlier env.sh: the value is ours, not the user's.
    ::setenv("VORN_T_A", "old-ours", 1);
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "ours"));
    EXPECT_EQ(child_value("VORN_T_A"), "ours");
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_EQ(child_value("VORN_T_A"), "<unset>");
    EXPECT_EQ(proc::process_env("VORN_T_A"), std::nullopt);
    EXPECT_EQ(shell_value(kInteractiveBash, "VORN_T_A"), "<unset>");

    // A name without an entry: the overlay forgets it, nothing is written.
    proc::test_hooks::clear_process_env_overlay();
    // With no entry in env.sh nothing tells that the inherited value was ours, so old-ours shows
    // through and is passed on.
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_EQ(child_value("VORN_T_A"), "old-ours");
    EXPECT_FALSE(stdfs::exists(env_file()));
}

TEST_F(UserEnvTest, TheBlockComesWithTheFirstEntryAndGoesExactlyWithTheLast) {
    const std::string profile = read(home() / ".profile");
    const std::string bashrc = read(home() / ".bashrc");
    const std::string zshrc = "export ZDOTVAR=1\n# no final line feed";
    write(home() / ".zshrc", zshrc);

    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
    // A cleared name is an entry as well: after VORN_T_A is deleted it alone keeps the block in
    // place.
    ASSERT_TRUE(sys::clear_user_env_var("VORN_T_B"));
    const std::string q = "'" + env_file().string() + "'";
    const std::string block = "# >>> vorn >>>\nif [ -f " + q + " ]; then . " + q + "; fi\n# <<< vorn <<<\n";
    // Appended after the user's last line; a file without a final line feed keeps lacking one.
    EXPECT_EQ(read(home() / ".profile"), profile + block);
    EXPECT_EQ(read(home() / ".bashrc"), bashrc + block);
    // .zshrc lacks a final line feed, so one is added before the block and the block's own last
    // one is dropped. The file still ends without one, which lets the removal take the added one
    // back.
    EXPECT_EQ(read(home() / ".zshrc"), zshrc + "\n" + block.substr(0, block.size() - 1));

    sys::delete_user_env_var("VORN_T_A");
    EXPECT_EQ(read(home() / ".bashrc"), bashrc + block) << "an entry is left";
    sys::delete_user_env_var("VORN_T_B");
    EXPECT_EQ(read(home() / ".profile"), profile);
    EXPECT_EQ(read(home() / ".bashrc"), bashrc);
    EXPECT_EQ(read(home() / ".zshrc"), zshrc);
    EXPECT_FALSE(stdfs::exists(env_file()));
}

TEST_F(UserEnvTest, MissingRcFilesAreCreatedAndRemovedAgainButZshrcOnlyWhenPresent) {
    stdfs::remove(home() / ".bashrc");
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
    EXPECT_TRUE(stdfs::exists(home() / ".bashrc"));
    EXPECT_FALSE(stdfs::exists(home() / ".zshrc"));
    EXPECT_EQ(shell_value(kInteractiveBash, "VORN_T_A"), "1");
    sys::delete_user_env_var("VORN_T_A");
    // It was made by the set above and holds nothing but the block, so it goes rather than being
    // left empty.
    EXPECT_FALSE(stdfs::exists(home() / ".bashrc"));
    EXPECT_FALSE(stdfs::exists(home() / ".zshrc"));
}

TEST_F(UserEnvTest, ALinkedRcFileIsEditedAtItsTarget) {
    stdfs::create_directories(home() / "dotfiles");
    stdfs::rename(home() / ".bashrc", home() / "dotfiles" / "bashrc");
    stdfs::create_symlink("dotfiles/bashrc", home() / ".bashrc");
    const std::string bashrc = read(home() / "dotfiles" / "bashrc");

    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "linked"));
    // Putting a new file at the path .bashrc would turn the link into a plain file and leave
    // dotfiles/bashrc stale; the write has to go to the resolved target.
    EXPECT_TRUE(stdfs::is_symlink(home() / ".bashrc"));
    EXPECT_NE(read(home() / "dotfiles" / "bashrc"), bashrc);
    EXPECT_EQ(shell_value(kInteractiveBash, "VORN_T_A"), "linked");
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_TRUE(stdfs::is_symlink(home() / ".bashrc"));
    EXPECT_EQ(read(home() / "dotfiles" / "bashrc"), bashrc);
}

TEST_F(UserEnvTest, RefusalsWriteNothing) {
    struct Case {
        std::string name, value, message;
    };
    // Names fail on a hyphen, a leading digit and emptiness; values on LF, CR and NUL. The NUL
    // case gives its length, 3, because a plain literal would end after the a.
    const Case cases[] = {
        {"A-B", "v", "环境变量名不合法：A-B"},
        {"1X", "v", "环境变量名不合法：1X"},
        {"", "v", "环境变量名不合法："},
        {"VORN_T_A", "a\nb", "环境变量 VORN_T_A 的值不能包含换行或空字符"},
        {"VORN_T_A", "a\rb", "环境变量 VORN_T_A 的值不能包含换行或空字符"},
        {"VORN_T_A", std::string("a\0b", 3), "环境变量 VORN_T_A 的值不能包含换行或空字符"},
    };
    const std::string bashrc = read(home() / ".bashrc");
    for (const auto& c : cases) {
        auto r = sys::set_user_env_var(c.name, c.value);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(proc::process_env("VORN_T_A"), std::nullopt);
    }
    auto cleared = sys::clear_user_env_var("A-B");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, "环境变量名不合法：A-B");
    sys::delete_user_env_var("A-B");
    // Not even the folder is made, so the name and value are checked before the disk is touched.
    EXPECT_FALSE(stdfs::exists(config_dir()));
    EXPECT_EQ(read(home() / ".bashrc"), bashrc);
}

TEST_F(UserEnvTest, AnEqualValueWritesNothingButStillSetsOurEnvironment) {
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "same"));
    // A write replaces env.sh by renaming a new file over it, which gives a new inode; an equal
    // st_ino therefore means the file was not replaced.
    struct stat before {};
    ASSERT_EQ(::stat(env_file().c_str(), &before), 0);
    // Emptied so that the value found further down can come only from the second call.
    proc::test_hooks::clear_process_env_overlay();

    // Any write would fail now.
    fs::test_hooks::fail_at(fs::test_hooks::Step::Rename);
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "same"));
    struct stat after {};
    ASSERT_EQ(::stat(env_file().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(proc::process_env("VORN_T_A"), "same");

    // A different value must be written, and its failure is reported with the cause.
    auto r = sys::set_user_env_var("VORN_T_A", "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "写入用户环境变量 VORN_T_A 失败");
    EXPECT_NE(r.error().chain().find("无法替换"), std::string::npos) << r.error().chain();
    // The overlay changes after the write, so a failed call leaves this process and env.sh
    // agreeing on the old value.
    EXPECT_EQ(proc::process_env("VORN_T_A"), "same");
    EXPECT_EQ(sys::read_user_env_var("VORN_T_A"), "same");
    fs::test_hooks::fail_at(std::nullopt);
}

TEST_F(UserEnvTest, ConcurrentWritersKeepEveryEntry) {
    std::vector<std::thread> threads;
    // 4 threads times 5 names gives the 20 entries counted below. Adding an entry means reading
    // env.sh and writing it back changed, so calls that overlapped without mutual exclusion would
    // lose entries.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(sys::set_user_env_var("VORN_T_C" + std::to_string(t) + "_" + std::to_string(i), "v"));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sys::reg_query_values("HKCU\\Environment").size(), 20u);
    const std::string bashrc = read(home() / ".bashrc");
    EXPECT_EQ(bashrc.find("# >>> vorn >>>"), bashrc.rfind("# >>> vorn >>>")) << "one block";
}

TEST_F(UserEnvTest, LinesThatAreNotOursAreKeptAsideBeforeTheNextWrite) {
    ASSERT_TRUE(fs::create_folders(config_dir()));
    // The PATH line is valid shell but not in the quoted form the entries have, so it is not
    // carried over as one.
    write(env_file(), "export VORN_T_A='kept'\nexport PATH=$PATH:/x\n");
    EXPECT_EQ(sys::read_user_env_var("VORN_T_A"), "kept");
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_B", "new"));
    EXPECT_EQ(read(env_file()), "export VORN_T_A='kept'\nexport VORN_T_B='new'\n");
    int aside = 0;
    for (const auto& e : stdfs::directory_iterator(config_dir()))
        if (e.path().filename().string().starts_with("env.sh.corrupt-")) ++aside;
    EXPECT_EQ(aside, 1);
}

// Real rc files as users keep them: after the first entry and after the last one every byte
// outside our block is what the user had, with its own line ends, its final line feed or the
// lack of one; a leftover block (of an earlier run, or copied by hand) is taken out whole.
TEST_F(UserEnvTest, RcFilesKeepEveryByteOutsideTheBlock) {
    struct Case {
        std::string label;
        std::string file;     // the rc file of the case
        std::string before;   // its bytes
        std::string kept;     // the user's bytes: what stays outside our block
    };
    // Names another path than ours: a block is recognised by its two marker lines, whatever stands
    // between them.
    const std::string old_block = "# >>> vorn >>>\nif [ -f '/old/env.sh' ]; then . '/old/env.sh'; fi\n# <<< vorn <<<\n";
    const std::string crlf_block = "# >>> vorn >>>\r\nexport OLD=1\r\n# <<< vorn <<<\r\n";
    // How kept follows from before: a closed block goes together with its line end. If the block
    // is last and has no line feed, the one in front of it is taken as added with the block, so
    // "setopt autocd", LF and block leave "setopt autocd" alone. A start marker without its end
    // marker is plain user text, and the new block goes after it.
    const Case cases[] = {
        {"leftover block between user lines", ".zshrc", "# user zshrc\n" + old_block + "setopt autocd\n",
         "# user zshrc\nsetopt autocd\n"},
        {"two leftover blocks", ".bashrc", old_block + "alias ll='ls -l'\n" + old_block, "alias ll='ls -l'\n"},
        {"leftover block at the end without its final line feed", ".zshrc",
         "setopt autocd\n" + old_block.substr(0, old_block.size() - 1), "setopt autocd"},
        {"CR LF line ends", ".profile", "export A=1\r\n\r\nexport B=2\r\n", "export A=1\r\n\r\nexport B=2\r\n"},
        {"CR LF with a leftover block", ".profile", "export A=1\r\n" + crlf_block + "export B=2\r\n",
         "export A=1\r\nexport B=2\r\n"},
        {"no final line feed", ".bashrc", "export A=1\nalias x=y", "export A=1\nalias x=y"},
        {"only blank lines", ".bashrc", "\n\n", "\n\n"},
        {"an empty file", ".zshrc", "", ""},
        {"an unclosed marker is the user's", ".bashrc", "# >>> vorn >>>\nexport A=1\n", "# >>> vorn >>>\nexport A=1\n"},
    };
    const std::string q = "'" + env_file().string() + "'";
    const std::string block = "# >>> vorn >>>\nif [ -f " + q + " ]; then . " + q + "; fi\n# <<< vorn <<<\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before the case overwrites its file, so at the end of the loop they apply to the
        // files that are not under test.
        const std::string profile = read(home() / ".profile");
        const std::string bashrc = read(home() / ".bashrc");
        write(home() / c.file, c.before);

        ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
        const std::string installed = read(home() / c.file);
        if (c.kept.empty() || c.kept.ends_with('\n'))
            EXPECT_EQ(installed, c.kept + block);
        else
            EXPECT_EQ(installed, c.kept + "\n" + block.substr(0, block.size() - 1));
        if (c.file == ".bashrc") {
            EXPECT_EQ(shell_value(kInteractiveBash, "VORN_T_A"), "1");
        }
        if (c.file == ".zshrc") {
            EXPECT_EQ(shell_value({"zsh", "-ic"}, "VORN_T_A"), "1");
        }
        // A second write with the block in place changes no rc file.
        ASSERT_TRUE(sys::set_user_env_var("VORN_T_B", "2"));
        EXPECT_EQ(read(home() / c.file), installed);

        sys::delete_user_env_var("VORN_T_A");
        sys::delete_user_env_var("VORN_T_B");
        ASSERT_TRUE(stdfs::exists(home() / c.file)) << "a file of the user's is never removed";
        // Compared with kept, not before: a leftover block is not put back.
        EXPECT_EQ(read(home() / c.file), c.kept);
        if (c.file != ".profile") {
            EXPECT_EQ(read(home() / ".profile"), profile);
        }
        if (c.file != ".bashrc") {
            EXPECT_EQ(read(home() / ".bashrc"), bashrc);
        }
        // SetUp brings no .zshrc, so the next case starts without one; if it is absent this does
        // nothing.
        stdfs::remove(home() / ".zshrc");
    }
}

TEST_F(UserEnvTest, AnEmptyRcFileStaysAnEmptyFileAndOnlyFilesWeCreatedGoAgain) {
    write(home() / ".profile", "");
    stdfs::remove(home() / ".bashrc");
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
    sys::delete_user_env_var("VORN_T_A");
    ASSERT_TRUE(stdfs::exists(home() / ".profile"));
    EXPECT_EQ(stdfs::file_size(home() / ".profile"), 0u);
    EXPECT_FALSE(stdfs::exists(home() / ".bashrc")) << "we made it, so it goes";
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh.created"));

    // A .bashrc holding only a block, but not made by us, stays (empty).
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
    // The set just before made .bashrc again and noted it here. Without the note delete has no
    // sign that the file is ours, so it empties it and leaves it.
    stdfs::remove(config_dir() / "env.sh.created");
    sys::delete_user_env_var("VORN_T_A");
    ASSERT_TRUE(stdfs::exists(home() / ".bashrc"));
    EXPECT_EQ(read(home() / ".bashrc"), "");
}

TEST_F(UserEnvTest, ALinkedRcFileWithALeftoverBlockGetsItsTargetBytesBack) {
    stdfs::create_directories(home() / "dotfiles");
    // Mixed line ends: a CR LF line, then a block with LF, then a last line without an end.
    // Cutting out the old block must leave the neighbours as they are.
    const std::string bytes = "# mine\r\n# >>> vorn >>>\nold\n# <<< vorn <<<\nexport Z=1";
    write(home() / "dotfiles" / "zshrc", bytes);
    stdfs::create_symlink("dotfiles/zshrc", home() / ".zshrc");
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "linked"));
    EXPECT_TRUE(stdfs::is_symlink(home() / ".zshrc"));
    EXPECT_EQ(shell_value({"zsh", "-ic"}, "VORN_T_A"), "linked");
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_TRUE(stdfs::is_symlink(home() / ".zshrc"));
    EXPECT_EQ(read(home() / "dotfiles" / "zshrc"), "# mine\r\nexport Z=1");
}

TEST_F(UserEnvTest, AReadOnlyRcFileIsLeftAloneAndNothingElseIsWritten) {
    const std::string profile = read(home() / ".profile");
    const std::string bashrc = read(home() / ".bashrc");
    // Replacing a file by rename asks for write permission on the folder, not on the file, so the
    // refusal has to come from a look at the file's mode.
    ASSERT_EQ(::chmod((home() / ".bashrc").c_str(), 0444), 0);

    auto r = sys::set_user_env_var("VORN_T_A", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "写入用户环境变量 VORN_T_A 失败");
    EXPECT_NE(r.error().chain().find((home() / ".bashrc").string() + " 是只读文件，未做任何修改"), std::string::npos)
        << r.error().chain();
    EXPECT_EQ(read(home() / ".bashrc"), bashrc);
    EXPECT_EQ(*fs::file_mode(home() / ".bashrc"), 0444u);
    // This one is writable and still unchanged, so the read-only file is noticed before the first
    // rc file is written.
    EXPECT_EQ(read(home() / ".profile"), profile) << "nothing half-done";
    EXPECT_FALSE(stdfs::exists(env_file()));
    EXPECT_EQ(proc::process_env("VORN_T_A"), std::nullopt);

    // Made read-only while an entry is in place: the last entry stays until it can go whole.
    ASSERT_EQ(::chmod((home() / ".bashrc").c_str(), 0644), 0);
    ASSERT_TRUE(sys::set_user_env_var("VORN_T_A", "1"));
    const std::string installed = read(home() / ".bashrc");
    ASSERT_EQ(::chmod((home() / ".bashrc").c_str(), 0444), 0);
    // Refused as a whole: .profile could be edited but keeps its block, and env.sh stays, so that
    // block still has its target.
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_EQ(read(home() / ".bashrc"), installed);
    EXPECT_NE(read(home() / ".profile"), profile);
    EXPECT_TRUE(stdfs::exists(env_file()));
    ASSERT_EQ(::chmod((home() / ".bashrc").c_str(), 0644), 0);
    sys::delete_user_env_var("VORN_T_A");
    EXPECT_EQ(read(home() / ".bashrc"), bashrc);
    EXPECT_EQ(read(home() / ".profile"), profile);
}
