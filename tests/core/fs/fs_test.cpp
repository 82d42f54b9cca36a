/*
 * Runs atomic writes, backups, cleanup of leftovers, reads and removals on real files in a
 * temporary home. A typical test plants files with put, calls one operation, then compares
 * content, mode and the full folder listing, so a forgotten temp or backup fails it too. Faults
 * are injected by step through test_hooks. Temp and backup names carry a process id that decides
 * whether they are stale, so the tests use this process, its parent, forked children and an id
 * that no process has.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace stdfs = std::filesystem;
using Step = fs::test_hooks::Step;

namespace {

void put(const stdfs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A failed read comes back as its message in angle brackets, so a comparison fails with the reason
// in its output.
std::string get(const stdfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : "<" + r.error().message + ">";
}

// Uses stat, so a link reports the mode of its target. A path that can't be read gives 0, which
// matches none of the modes expected below.
mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> names(const stdfs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order. Expected lists must therefore be written in
    // sorted byte order.
    std::sort(out.begin(), out.end());
    return out;
}

// Above the largest process id Linux hands out (4194304), yet still within a 32-bit pid_t, so no
// live process can match it.
constexpr pid_t kDeadPid = 2147480000;

class FsTest : public vorn::test::TempHomeTest {
protected:
    // Clears the injected failure even when a failed ASSERT left the test early; otherwise it
    // would carry over to the next test in this process.
    void TearDown() override { fs::test_hooks::fail_at(std::nullopt); }
    stdfs::path dir() const { return home(); }
};

}  // namespace

TEST_F(FsTest, WriteAtomicCreatesAndKeepsModes) {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // new file below is expected to be 0666 & ~022 = 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    auto plain = dir() / "plain.json";
    ASSERT_TRUE(fs::write_atomic(plain, "one"));
    EXPECT_EQ(get(plain), "one");
    EXPECT_EQ(mode_of(plain), 0666 & ~mask);

    auto secret = dir() / "secret.json";
    ASSERT_TRUE(fs::write_atomic(secret, "k", {.secret = true, .backup = {}, .keep_backup = false}));
    EXPECT_EQ(mode_of(secret), 0600u);

    ::chmod(plain.c_str(), 0640);
    ASSERT_TRUE(fs::write_atomic(plain, "two", {.secret = true, .backup = {}, .keep_backup = false}));
    EXPECT_EQ(get(plain), "two");
    EXPECT_EQ(mode_of(plain), 0640u);  // the target's mode wins over "secret" on replace
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"plain.json", "secret.json"}));
}

TEST_F(FsTest, WriteAtomicRefusesFolderAndFollowsLinks) {
    auto folder = dir() / "store.json";
    stdfs::create_directory(folder);
    put(folder / "inside", "x");
    auto r = fs::write_atomic(folder, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "目标路径是目录，拒绝替换 " + folder.string());
    EXPECT_EQ(get(folder / "inside"), "x");
    // The refused write must leave no temp beside the folder either.
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"store.json"}));

    stdfs::create_directory(dir() / "real");
    put(dir() / "real" / "config.toml", "old");
    // The link text is relative to the link's own folder. The write has to replace
    // real/config.toml; a rename onto the link's path would turn the link into a plain file and
    // leave the real one old.
    stdfs::create_symlink("real/config.toml", dir() / "config.toml");
    ASSERT_TRUE(fs::write_atomic(dir() / "config.toml", "new"));
    EXPECT_TRUE(stdfs::is_symlink(dir() / "config.toml"));
    EXPECT_EQ(get(dir() / "real" / "config.toml"), "new");
}

TEST_F(FsTest, FailureAtEachStepLeavesOldFileAndNoTemp) {
    struct Case { Step step; const char* message_start; bool replaced; };
    // SyncFolder is the one step after the rename: the call fails, yet the new content is already
    // in place. A caller can't take an error as proof that the old file is still there.
    const Case cases[] = {
        {Step::CreateTemp, "无法写入临时文件 ", false}, {Step::WriteTemp, "无法写入临时文件 ", false},
        {Step::SyncTemp, "无法写入临时文件 ", false},   {Step::Backup, "无法备份 ", false},
        {Step::Rename, "无法替换 ", false},             {Step::SyncFolder, "无法同步目录 ", true},
    };
    auto target = dir() / "pools.json";
    auto backup = dir() / "pools.json.vorn-7.backup";
    for (const auto& c : cases) {
        put(target, "old content");
        fs::test_hooks::fail_at(c.step);
        auto r = fs::write_atomic(target, "new content", {.secret = false, .backup = backup, .keep_backup = false});
        fs::test_hooks::fail_at(std::nullopt);
        SCOPED_TRACE(static_cast<int>(c.step));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
        ASSERT_EQ(r.error().causes.size(), 1u);
        EXPECT_NE(r.error().causes[0].find("(os error"), std::string::npos);
        EXPECT_EQ(get(target), c.replaced ? "new content" : "old content");
        // A backup path was given with keep_backup false, so a failed write has to clean up its
        // backup as well as its temp.
        EXPECT_EQ(names(dir()), (std::vector<std::string>{"pools.json"}));
    }
}

TEST_F(FsTest, BackupIsKeptWhenAsked) {
    auto target = dir() / "a.json";
    auto backup = dir() / "a.json.vorn-1.backup";
    ASSERT_TRUE(fs::write_atomic(target, "v1", {.secret = false, .backup = backup, .keep_backup = false}));  // nothing to back up yet
    EXPECT_FALSE(stdfs::exists(backup));
    ASSERT_TRUE(fs::write_atomic(target, "v2", {.secret = false, .backup = backup, .keep_backup = true}));
    EXPECT_EQ(get(backup), "v1");
    EXPECT_EQ(get(target), "v2");
    ASSERT_TRUE(fs::write_atomic(target, "v3", {.secret = false, .backup = backup, .keep_backup = true}));
    // The same backup path is written again by each save, so it holds the content just before the
    // last one: v2, with v1 gone.
    EXPECT_EQ(get(backup), "v2");
}

TEST_F(FsTest, ConcurrentReaderNeverSeesMissingOrPartialFile) {
    auto target = dir() / "busy.json";
    // Both the letters and the lengths differ, so a cut-off or mixed read equals neither string.
    const std::string a(50000, 'a'), b(70000, 'b');
    ASSERT_TRUE(fs::write_atomic(target, a));
    std::atomic<bool> done{false};
    // The main thread waits until reads reaches 50 before it stops the reader, so a zero in bad
    // can't come from a reader that hardly ran.
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = fs::read_file(target);
            // A failed read counts as bad too: the name has to exist at every moment, also while
            // the backup is made. Moving the target away to back it up would show here.
            if (!r || (*r != a && *r != b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(fs::write_atomic(target, i % 2 ? a : b, {.secret = false, .backup = dir() / "busy.json.vorn-1.backup", .keep_backup = false}));
    while (reads.load() < 50) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"busy.json"}));
}

// Both threads share one process id, so the id alone can't keep their temp names apart; the second
// number in the name has to. Neither writer may remove the other's temp as stale.
TEST_F(FsTest, TwoWritersIntoOneFolderUseTheirOwnTemps) {
    auto target = dir() / "shared.json";
    std::atomic<int> failures{0};
    auto writer = [&](char c) {
        for (int i = 0; i < 100; ++i)
            if (!fs::write_atomic(target, std::string(1000, c))) ++failures;
    };
    std::thread t1(writer, 'x'), t2(writer, 'y');
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    auto content = get(target);
    // Whichever rename came last decides the content, so either letter is right but a mixture is
    // not.
    EXPECT_TRUE(content == std::string(1000, 'x') || content == std::string(1000, 'y'));
}

TEST_F(FsTest, StaleTempsAreRemovedLiveOnesKept) {
    const std::string mine = std::to_string(::getpid());
    const std::string dead = std::to_string(kDeadPid);
    // For a.json, the name without a process id and the one with the dead id are stale. The one
    // with this process's id is live, and the one ending in "tmpx" is no temp name at all.
    for (const auto& n : {std::string("a.json.vorn-tmp"), "a.json.vorn-tmp." + dead + ".0", "a.json.vorn-tmp." + mine + ".5",
                          "b.json.vorn-tmp." + dead + ".1", std::string("a.json"), std::string("a.json.vorn-tmpx")})
        put(dir() / n, "x");
    EXPECT_TRUE(fs::is_temp_name("a.json.vorn-tmp.12.3"));
    // Two numbers must follow the marker for this check; one is not enough.
    EXPECT_FALSE(fs::is_temp_name("a.json.vorn-tmp.12"));
    EXPECT_FALSE(fs::is_temp_name("a.json.vorn-tmpx"));
    EXPECT_EQ(fs::remove_stale_temps(dir(), "a.json"), 2u);
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"a.json", "a.json.vorn-tmp." + mine + ".5", "a.json.vorn-tmpx",
                                                      "b.json.vorn-tmp." + dead + ".1"}));
    // Without a file name the cleanup covers the whole folder, and b.json's temp is the only stale
    // one left.
    EXPECT_EQ(fs::remove_stale_temps(dir()), 1u);
    EXPECT_EQ(fs::remove_stale_temps(dir() / "missing"), 0u);
}

TEST_F(FsTest, ATempWhoseProcessIdWasTakenOverIsStale) {
    // A live process that started now: the writer of a temp changed an hour ago it is not.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto old_name = "a.json.vorn-tmp." + std::to_string(child) + ".0";
    const auto new_name = "a.json.vorn-tmp." + std::to_string(child) + ".1";
    put(dir() / old_name, "x");
    put(dir() / new_name, "x");
    // The two temps differ only in age. This one was last changed before the child started, so an
    // earlier process with the same id must have written it.
    stdfs::last_write_time(dir() / old_name, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(fs::remove_stale_temps(dir(), "a.json"), 1u);
    EXPECT_EQ(names(dir()), (std::vector<std::string>{new_name}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // An ended child keeps its id until waitpid collects it. Only after that is the id free, which
    // makes the newer temp stale as well.
    EXPECT_EQ(fs::remove_stale_temps(dir(), "a.json"), 1u);
}

TEST_F(FsTest, EveryWriteRemovesTheStaleTempsOfItsTargetAndFillsItsOwnTempOwnerOnly) {
    const std::string dead = std::to_string(kDeadPid);
    put(dir() / ("a.json.vorn-tmp." + dead + ".0"), "key");
    put(dir() / ("b.json.vorn-tmp." + dead + ".0"), "key");
    ASSERT_TRUE(fs::write_atomic(dir() / "a.json", "{}"));
    // A write cleans up for its own target only; b.json's leftover waits for a write to b.json.
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"a.json", "b.json.vorn-tmp." + dead + ".0"}));
    // Through a link, the temps beside the file it names.
    stdfs::create_directories(dir() / "real");
    put(dir() / "real" / ("c.json.vorn-tmp." + dead + ".3"), "key");
    stdfs::create_symlink("real/c.json", dir() / "c.json");
    // real/c.json itself does not exist, so the cleanup has to work out the folder and name from a
    // dangling link.
    EXPECT_EQ(fs::remove_stale_temps_of(dir() / "c.json"), 1u);

    // A write cut off while its temp is filled leaves an owner-only temp, whatever the mode
    // the file gets in the end.
    ::umask(022);
    // The write runs in a child because exit_at ends the process at that step, with no chance to
    // clean up, as a killed save would.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::test_hooks::exit_at(Step::SyncTemp);
        (void)fs::write_atomic(dir() / "plain.txt", "secret-ish");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    int temps = 0;
    for (auto& e : stdfs::directory_iterator(dir())) {
        const std::string name = e.path().filename().string();
        // b.json's leftover was made by put with an ordinary mode, so it must stay out of the
        // owner-only check.
        if (!name.starts_with("plain.txt") || !fs::is_temp_name(name)) continue;
        ++temps;
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    // Without this count the mode check above would also pass when no temp was found.
    EXPECT_EQ(temps, 1);
    // The child has been collected, so its id is dead and this write removes its temp. The mask is
    // 022 by now, hence 0644 for the new file.
    ASSERT_TRUE(fs::write_atomic(dir() / "plain.txt", "x"));
    EXPECT_EQ(mode_of(dir() / "plain.txt"), 0644u);
    for (auto& e : stdfs::directory_iterator(dir())) EXPECT_FALSE(e.path().filename().string().starts_with("plain.txt.vorn-tmp"));
}

TEST_F(FsTest, ReadFallsBackToNewestBackup) {
    auto target = dir() / "keys.json";
    // With neither a target nor a backup, the call succeeds with an empty value; that is not an
    // error.
    auto r0 = fs::read_with_backup_fallback(target, "keys.json.vorn-", ".backup");
    ASSERT_TRUE(r0);
    EXPECT_FALSE(r0->has_value());

    // Backups held by live processes; the newest file of all was left by a killed save.
    const std::string older = "keys.json.vorn-1.backup";
    // The parent is alive while the test runs. This process's own id would not do: a backup under
    // it that no save holds counts as stale.
    const std::string newer = "keys.json.vorn-" + std::to_string(::getppid()) + ".backup";
    const std::string stale = "keys.json.vorn-" + std::to_string(kDeadPid) + ".backup";
    put(dir() / older, "older");
    put(dir() / newer, "newer");
    put(dir() / stale, "stale");
    put(dir() / "other.json.vorn-30.backup", "unrelated");
    auto now = stdfs::file_time_type::clock::now();
    stdfs::last_write_time(dir() / older, now - std::chrono::hours(2));
    stdfs::last_write_time(dir() / newer, now - std::chrono::hours(1));
    // The stale and the unrelated backup get the newest times, so choosing by time alone would
    // return the wrong bytes. Among the valid ones, an hour old beats two hours.
    stdfs::last_write_time(dir() / stale, now);
    stdfs::last_write_time(dir() / "other.json.vorn-30.backup", now);
    auto r1 = fs::read_with_backup_fallback(target, "keys.json.vorn-", ".backup");
    ASSERT_TRUE(r1 && r1->has_value());
    EXPECT_EQ((*r1)->bytes, "newer");
    EXPECT_EQ((*r1)->from, dir() / newer);

    put(target, "main");
    auto r2 = fs::read_with_backup_fallback(target, "keys.json.vorn-", ".backup");
    ASSERT_TRUE(r2 && r2->has_value());
    // Once the target can be read, the backups beside it are ignored.
    EXPECT_EQ((*r2)->bytes, "main");
}

TEST_F(FsTest, StaleBackupsAreRemovedAndHeldOnesKept) {
    const std::string mine = std::to_string(::getpid());
    const std::string live = std::to_string(::getppid());
    const std::string dead = std::to_string(kDeadPid);
    struct Name {
        std::string name;
        bool ours;   // a backup name at all
        bool stale;
    };
    const std::vector<Name> names_in = {
        {"a.json.vorn-" + dead + ".backup", true, true},   // its process is gone
        {"a.json.vorn-" + mine + ".backup", true, true},   // this process, and no save holds it
        {"a.json.vorn-" + live + ".backup", true, false},  // a live process's save
        {"b.json.vorn-" + dead + ".backup", true, true},   // another file's
        {"a.json.vorn-tmp." + dead + ".1", false, false},  // a temp, not a backup
        {"a.json.vorn-x1.backup", false, false},
        {"a.json.vorn-.backup", false, false},
    };
    for (const auto& n : names_in) {
        put(dir() / n.name, "x");
        // Only digits may stand between the marker and ".backup", so "x1" and an empty id give no
        // value.
        EXPECT_EQ(fs::parse_backup_name(n.name).has_value(), n.ours) << n.name;
        EXPECT_EQ(fs::is_stale_backup(dir() / n.name), n.stale) << n.name;
    }
    EXPECT_EQ(fs::parse_backup_name("a.json.vorn-12.backup")->file_name, "a.json");
    EXPECT_EQ(fs::parse_backup_name("a.json.vorn-12.backup")->pid, 12);
    EXPECT_EQ(fs::backup_path(dir() / "a.json"), dir() / ("a.json.vorn-" + mine + ".backup"));

    // The dead id and this process's id make two. The parent's backup is held, and b.json's
    // belongs to another file.
    EXPECT_EQ(fs::remove_stale_backups(dir(), "a.json"), 2u);
    EXPECT_FALSE(stdfs::exists(dir() / ("a.json.vorn-" + dead + ".backup")));
    EXPECT_TRUE(stdfs::exists(dir() / ("a.json.vorn-" + live + ".backup")));
    EXPECT_TRUE(stdfs::exists(dir() / ("b.json.vorn-" + dead + ".backup")));
    // A save removes what killed saves left of its own file.
    put(dir() / ("b.json.vorn-" + mine + ".backup"), "x");
    // b.json does not exist yet, so this save has nothing to back up. The next one backs up v1 at
    // the same path as the planted leftover, and no backup may remain afterwards.
    ASSERT_TRUE(fs::write_atomic(dir() / "b.json", "v1", {.secret = false, .backup = fs::backup_path(dir() / "b.json")}));
    ASSERT_TRUE(fs::write_atomic(dir() / "b.json", "v2", {.secret = false, .backup = fs::backup_path(dir() / "b.json")}));
    EXPECT_FALSE(stdfs::exists(dir() / ("b.json.vorn-" + dead + ".backup")));
    EXPECT_FALSE(stdfs::exists(dir() / ("b.json.vorn-" + mine + ".backup")));
    EXPECT_EQ(get(dir() / "b.json"), "v2");
    // What is left is the parent's backup and names that don't parse as backups, so a sweep of the
    // whole folder removes nothing.
    EXPECT_EQ(fs::remove_stale_backups(dir()), 0u);
}

TEST_F(FsTest, ReadsAndKinds) {
    put(dir() / "f", "data");
    stdfs::create_directory(dir() / "d");
    stdfs::create_symlink("nowhere", dir() / "link");
    struct Case { stdfs::path p; fs::Kind kind; };
    // The link dangles, so following it would report Missing instead of Symlink. A path that runs
    // through a plain file, f/below, counts as Missing and not as an error.
    for (const auto& c : {Case{dir() / "f", fs::Kind::File}, Case{dir() / "d", fs::Kind::Folder},
                          Case{dir() / "link", fs::Kind::Symlink}, Case{dir() / "none", fs::Kind::Missing},
                          Case{dir() / "f" / "below", fs::Kind::Missing}}) {
        auto k = fs::kind_of(c.p);
        ASSERT_TRUE(k) << c.p;
        EXPECT_EQ(*k, c.kind) << c.p;
    }
    EXPECT_EQ(fs::read_link(dir() / "link").value(), "nowhere");

    // Even the parent folder is absent, and that is still an empty success. A folder at the path
    // is an error, so callers can tell the two apart.
    auto missing = fs::read_file_if_exists(dir() / "none" / "x");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto folder = fs::read_file_if_exists(dir() / "d");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
    // The byte 0xFF occurs nowhere in valid UTF-8, so read_text has to refuse the file.
    put(dir() / "bad", "a\xFF");
    EXPECT_FALSE(fs::read_text(dir() / "bad"));
    EXPECT_EQ(fs::read_text(dir() / "f").value(), "data");
}

TEST_F(FsTest, RemoveFoldersAndFiles) {
    // Removing something that is already gone counts as success, so a removal can be repeated.
    EXPECT_TRUE(fs::remove_folder(dir() / "never-existed"));
    EXPECT_TRUE(fs::remove_file(dir() / "never-existed"));
    stdfs::create_directories(dir() / "tree" / "a" / "b");
    put(dir() / "tree" / "a" / "b" / "f", "x");
    stdfs::create_directory(dir() / "keep");
    put(dir() / "keep" / "precious", "x");
    stdfs::create_directory_symlink(dir() / "keep", dir() / "tree" / "to-keep");
    ASSERT_TRUE(fs::remove_folder(dir() / "tree"));
    EXPECT_FALSE(stdfs::exists(dir() / "tree"));
    EXPECT_EQ(get(dir() / "keep" / "precious"), "x");  // the link was removed, not followed

    // Root passes permission checks, so the removal below would succeed and prove nothing.
    if (::geteuid() != 0) {
        stdfs::create_directories(dir() / "locked" / "inner");
        ::chmod((dir() / "locked").c_str(), 0500);
        // Deleting inner needs write permission on its parent, which 0500 takes away. The mode is
        // restored before the checks so that the temporary home can be cleared.
        auto r = fs::remove_folder(dir() / "locked" / "inner");
        ::chmod((dir() / "locked").c_str(), 0700);
        EXPECT_FALSE(r);
        EXPECT_TRUE(stdfs::exists(dir() / "locked" / "inner"));
    }
}

TEST_F(FsTest, CorruptFileIsMovedAsideNeverOverwritten) {
    auto target = dir() / "config.toml";
    put(target, "garbage 1");
    auto first = fs::move_aside_corrupt(target);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_TRUE(first->filename().string().starts_with("config.toml.corrupt-"));
    EXPECT_EQ(get(*first), "garbage 1");
    put(target, "garbage 2");
    auto second = fs::move_aside_corrupt(target);
    ASSERT_TRUE(second);
    // Two moves in quick succession need different names, or the second would destroy the first
    // file's content.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(get(*first), "garbage 1");
    EXPECT_EQ(get(*second), "garbage 2");
    // The target has just been moved away; unlike remove_file, a missing file is an error for this
    // call.
    EXPECT_FALSE(fs::move_aside_corrupt(target));
}

TEST(TempHome, SetsAndRestoresEnvironment) {
    const char* before = ::getenv("HOME");
    // Copied at once, because changing the environment can invalidate the pointer getenv returned.
    std::string saved = before ? before : "";
    stdfs::path root;
    {
        vorn::test::TempHome home;
        root = home.path();
        EXPECT_EQ(::getenv("HOME"), root.string());
        EXPECT_EQ(::getenv("VORN_CONFIG_DIR"), (root / ".vorn").string());
        EXPECT_TRUE(stdfs::is_directory(root));
    }
    EXPECT_FALSE(stdfs::exists(root));
    EXPECT_EQ(std::string(::getenv("HOME") ? ::getenv("HOME") : ""), saved);
}
