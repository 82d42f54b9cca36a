// Unpacking portable update archives: the entry guard, the swap of the unpacked folder, the
// staging path and the package run.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs/files.hpp"
#include "desktop/open_recorder.hpp"
#include "desktop/test_archives.hpp"
#include "desktop/update/package.hpp"
#include "desktop/update/unpack.hpp"
#include "support/temp_home.hpp"

namespace vorn::desktop::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

// Parent folders are made first because an ofstream creates none, and the version folder does not
// exist before the first package. The stream is a temporary, so it is flushed and closed when the
// statement ends, before the code under test opens the file.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be read gives "<missing>", so a comparison fails with readable text and the
// test goes on.
std::string read(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

// A test puts a package into version_dir() and hands its path to unpack_beside(), which unpacks it
// next to itself, or to run_update_package(), which also opens the result. The unpacked copy is
// expected at "extracted" beside the package, and "extracted.tmp" must be gone after success and
// refusal alike.
class UpdateArchive : public test::TempHomeTest {
protected:
    fs::path version_dir() const { return home() / "updates" / "1.2.5"; }
    // The same name overwrites the earlier package, so a test can run several archives in turn
    // without stray files in the version folder.
    fs::path package(const std::string& bytes, const std::string& name = "vorn-linux-x64.tar.gz") {
        const auto p = version_dir() / name;
        write(p, bytes);
        return p;
    }
    test::OpenRecorder opened{home()};
};

TEST_F(UpdateArchive, UnpacksFoldersFilesAndInsideLinksAndOpensTheFolder) {
    // Mode 06755 carries the set-uid and set-gid bits on top of 0755. The link "top" contains a
    // dot-dot but stays inside: lib, back to the root, then vorn. Such a link must be kept, not
    // refused.
    const auto pkg = package(test::build_archive({
        ArchiveEntry::folder("./"),
        ArchiveEntry::file("vorn", "#!/bin/sh\n", 06755),
        ArchiveEntry::folder("lib"),
        ArchiveEntry::file("lib/data.txt", "data"),
        ArchiveEntry::symlink("lib/current", "data.txt"),
        ArchiveEntry::symlink("top", "lib/../vorn"),
    }));
    auto ran = run_update_package(pkg);
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_EQ(ran->message, "已下载并解压便携包，请在打开的文件夹中运行 vorn。");
    EXPECT_FALSE(ran->will_exit);
    // Canonical because the opened folder is recorded with its links resolved, and the temporary
    // home may itself lie behind a link.
    const auto out = fs::canonical(version_dir()) / "extracted";
    EXPECT_EQ(read(out / "vorn"), "#!/bin/sh\n");
    EXPECT_EQ(read(out / "lib" / "current"), "data");
    EXPECT_EQ(read(out / "top"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat((out / "vorn").c_str(), &st), 0);
    // 07000 masks set-uid, set-gid and sticky. The archive's 06755 would leave 06000 here if the
    // mode were applied unchanged.
    EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits are dropped";
    EXPECT_NE(st.st_mode & 0100, 0u) << "the program stays executable";
    EXPECT_FALSE(fs::exists(version_dir() / "extracted.tmp"));
    EXPECT_EQ(opened.lines(1), (std::vector<std::string>{out.native()}));
}

TEST_F(UpdateArchive, AZipIsUnpackedAndASecondRunReplacesTheFolderWhole) {
    auto pkg = package(test::build_archive({ArchiveEntry::file("vorn", "one"), ArchiveEntry::file("old-only", "x")},
                                           test::ArchiveFormat::Zip),
                       "vorn-linux-x64.zip");
    ASSERT_TRUE(unpack_beside(pkg));
    // This archive has no "old-only", so finding that file afterwards would mean the new contents
    // were merged into the old folder instead of replacing it.
    pkg = package(test::build_archive({ArchiveEntry::file("vorn", "two")}, test::ArchiveFormat::Zip), "vorn-linux-x64.zip");
    auto out = unpack_beside(pkg);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(read(*out / "vorn"), "two");
    EXPECT_FALSE(fs::exists(*out / "old-only"));
    // Both runs used the same zip name, so one package and "extracted" make 2. A leftover staging
    // folder would make it 3.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(version_dir())) ++entries;
    EXPECT_EQ(entries, 2u) << "the package and one extracted folder";
}

TEST_F(UpdateArchive, RefusedEntriesLeaveTheInstalledCopyAndNothingOutside) {
    const auto sentinel = home() / "sentinel";
    write(sentinel, "keep");
    // This copy stays in place for the whole table. Several rows put an acceptable "vorn" with the
    // text "new" before the refused entry, so still reading "installed" proves that a half
    // unpacked archive is never swapped in.
    ASSERT_TRUE(unpack_beside(package(test::build_archive({ArchiveEntry::file("vorn", "installed")}))));
    const auto installed = version_dir() / "extracted" / "vorn";

    constexpr const char* unsafe = "归档条目的路径不安全：";
    constexpr const char* outside = "符号链接指向解压目录之外：";
    // The expected message is built from why and entry, where entry is the one that must be
    // blamed, not the first in the archive.
    struct Row {
        const char* name;
        std::vector<ArchiveEntry> entries;
        const char* why;
        const char* entry;
    };
    // In "link through a link", d points from p/q to the root, which is allowed. Read as plain
    // text, d/../.. from p/q ends at p and looks harmless, but following d first starts at the
    // root and climbs two levels above it. The check therefore has to resolve links already
    // unpacked.
    const std::vector<Row> rows = {
        {"dot-dot", {ArchiveEntry::file("vorn", "new"), ArchiveEntry::file("../escape", "x")}, unsafe, "../escape"},
        {"deep dot-dot", {ArchiveEntry::file("a/../../../sentinel", "x")}, unsafe, "a/../../../sentinel"},
        {"absolute", {ArchiveEntry::file("/abs", "x")}, unsafe, "/abs"},
        {"link out", {ArchiveEntry::symlink("passwd", "/etc/passwd")}, outside, "passwd"},
        {"relative link out", {ArchiveEntry::symlink("lib/up", "../../../sentinel")}, outside, "lib/up"},
        {"link through a link",
         {ArchiveEntry::folder("p"), ArchiveEntry::folder("p/q"), ArchiveEntry::symlink("p/q/d", "../.."),
          ArchiveEntry::symlink("p/q/e", "d/../..")},
         outside, "p/q/e"},
        {"fifo", {ArchiveEntry::fifo("pipe")}, "归档条目的类型不受支持：", "pipe"},
        {"hard link", {ArchiveEntry::file("vorn", "new"), ArchiveEntry::hardlink("again", "vorn")}, "归档条目是硬链接：",
         "again"},
    };
    for (const auto& row : rows) {
        auto refused = unpack_beside(package(test::build_archive(row.entries)));
        ASSERT_FALSE(refused) << row.name;
        // The message itself names the cause: the update page shows nothing else.
        EXPECT_EQ(refused.error().message, std::string("解压失败：") + row.why + "\"" + row.entry + "\"") << row.name;
        EXPECT_EQ(read(installed), "installed") << row.name;
        EXPECT_FALSE(fs::exists(version_dir() / "extracted.tmp")) << row.name;
        EXPECT_EQ(read(sentinel), "keep") << row.name;
        // The staging and final folders both sit directly in version_dir(), so "../escape" would
        // land here.
        EXPECT_FALSE(fs::exists(version_dir() / "escape")) << row.name;
    }
}

TEST_F(UpdateArchive, ARefusalWithoutAnEarlierCopyLeavesNoFolder) {
    // Goes through run_update_package() rather than unpack_beside(), so the test also covers that
    // a failed unpack stops before the folder is opened.
    auto refused = run_update_package(package(test::build_archive({ArchiveEntry::symlink("x", "/etc/passwd")})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "解压失败：符号链接指向解压目录之外：\"x\"");
    EXPECT_FALSE(fs::exists(version_dir() / "extracted"));
    EXPECT_FALSE(fs::exists(version_dir() / "extracted.tmp"));
    EXPECT_TRUE(opened.lines(0, std::chrono::milliseconds(0)).empty()) << "no folder is opened";
}

TEST_F(UpdateArchive, UnpackedSizeIsCapped) {
    UnpackLimits small;
    small.max_bytes = 1000;
    // One byte over: 1001 against a cap of 1000. The error quotes both the cap and the entry that
    // crossed it.
    auto refused = unpack_beside(package(test::build_archive({ArchiveEntry::file("big", std::string(1001, 'x'))})), small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "解压失败：解压内容超过上限 1000 字节：\"big\"");
    EXPECT_FALSE(fs::exists(version_dir() / "extracted"));
}

TEST_F(UpdateArchive, NotAnArchiveAndInstallersAreRefused) {
    auto junk = unpack_beside(package("this is not an archive", "update.bin"));
    ASSERT_FALSE(junk);
    // libarchive's own text follows.
    EXPECT_TRUE(junk.error().message.starts_with("解压失败：")) << junk.error().message;
    EXPECT_GT(junk.error().message.size(), std::string("解压失败：").size());
    EXPECT_FALSE(fs::exists(version_dir() / "extracted.tmp"));

    // The file name alone decides here, in either letter case. The message lacks the unpacking
    // prefix, so the refusal is not a failed attempt to read "MZ" as an archive.
    for (const char* name : {"Setup.exe", "SETUP.EXE"}) {
        auto exe = run_update_package(package("MZ", name));
        ASSERT_FALSE(exe);
        EXPECT_EQ(exe.error().message, "此平台通过便携包更新，不运行安装程序");
    }
    EXPECT_FALSE(fs::exists(version_dir() / "extracted"));
}

TEST_F(UpdateArchive, StagedPath) {
    const auto folder = home() / "stage" / "new";
    auto path = staged_update_path(folder, "a.tar.gz");
    ASSERT_TRUE(path) << path.error().chain();
    // fs::canonical throws on a missing path and nothing in the test creates this folder, so the
    // line also proves that staged_update_path() made it.
    EXPECT_EQ(*path, fs::canonical(folder) / "a.tar.gz");
    EXPECT_EQ(staged_update_path(folder, "../a").error().message, "更新包文件名不合法，已拒绝：\"../a\"");
    // Writing a download to this name would follow the link and change its target, so an existing
    // link is refused even though the name itself is valid.
    fs::create_symlink("/etc/passwd", folder / "link.tar.gz");
    EXPECT_EQ(staged_update_path(folder, "link.tar.gz").error().message, "更新包目标是符号链接，已拒绝");
    write(home() / "plain-file", "x");
    // A folder cannot exist below a regular file, so this must come back as an error result.
    auto under_file = staged_update_path(home() / "plain-file" / "sub", "a.zip");
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().message.starts_with("无法解析 ")) << under_file.error().message;
}

TEST_F(UpdateArchive, ReleasePage) {
    ASSERT_TRUE(open_release_page(std::nullopt, "https://release.invalid/o/r/releases/latest"));
    // Outer spaces are cut and the scheme matches in any letter case, but the address is passed on
    // as written, capitals included. The fallback is used only when no address is given.
    ASSERT_TRUE(open_release_page(std::string("  HTTPS://host.invalid/x  "), "https://unused.invalid"));
    EXPECT_EQ(opened.lines(2), (std::vector<std::string>{"https://release.invalid/o/r/releases/latest",
                                                         "HTTPS://host.invalid/x"}));
    // Each address breaks one rule: an ampersand query, a percent escape, an inner space, no host,
    // another scheme, 2058 characters in length, and a wide space outside ASCII.
    for (const std::string& bad : {std::string("https://a.invalid/?a=1&b=2"), std::string("https://a.invalid/%41"),
                                   std::string("https://a b"), std::string("https://"), std::string("file:///etc/passwd"),
                                   std::string("https://a.invalid/") + std::string(2040, 'x'),
                                   std::string("https://a.invalid/\u3000x")}) {
        auto refused = open_release_page(bad, "https://unused.invalid");
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().message.starts_with("链接不合法，已拒绝打开：\"")) << refused.error().message;
    }
    // Still the two addresses from above, so no refused one reached the opener.
    EXPECT_EQ(opened.lines(2, std::chrono::milliseconds(200)).size(), 2u);
}

}  // namespace
}  // namespace vorn::desktop::update
