// Folder copy, staged replace, removal and path-segment checks.

#include <sys/stat.h>
#include <unistd.h>

#include "routing/stores/folder_copy.hpp"
#include "store_test_support.hpp"

namespace vorn::routing {
namespace {

namespace fs = std::filesystem;

class FolderCopy : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        src = home() / "src";
        put(src / "SKILL.md", "skill");
        put(src / "sub" / "deep" / "a.txt", "a");
        fs::create_directories(src / "empty");
    }
    // Every path below `root`, relative, sorted, with "/" after folders.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> siblings(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path src;
};

const std::vector<std::string> source_tree{"SKILL.md", "empty/", "sub/", "sub/deep/", "sub/deep/a.txt"};

TEST_F(FolderCopy, CopiesTreeAndOverwritesFiles) {
    put(home() / "dst" / "SKILL.md", "old");
    put(home() / "dst" / "extra", "kept");
    ASSERT_TRUE(copy_dir_recursive(src, home() / "dst"));
    EXPECT_EQ(slurp(home() / "dst" / "SKILL.md"), "skill");
    EXPECT_EQ(slurp(home() / "dst" / "sub" / "deep" / "a.txt"), "a");
    EXPECT_TRUE(fs::exists(home() / "dst" / "extra"));
}

TEST_F(FolderCopy, LinksNeverLeadOutOfTheSource) {
    ::symlink("SKILL.md", (src / "inner-link").c_str());
    ASSERT_TRUE(copy_dir_recursive(src, home() / "dst"));
    EXPECT_EQ(fs::symlink_status(home() / "dst" / "inner-link").type(), fs::file_type::regular);
    EXPECT_EQ(slurp(home() / "dst" / "inner-link"), "skill");

    put(home() / "secret.txt", "secret");
    for (auto [name, to] : {std::pair{"out-file", "../secret.txt"}, {"out-dir", ".."}, {"in-dir", "sub"},
                            {"dangling", "nowhere"}}) {
        fs::path link = src / name;
        ::symlink(to, link.c_str());
        auto s = copy_dir_recursive(src, home() / ("dst-" + std::string(name)));
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().message, "拒绝复制链接 " + link.string());
        fs::remove(link);
    }
    ::mkfifo((src / "pipe").c_str(), 0600);
    EXPECT_FALSE(copy_dir_recursive(src, home() / "dst-pipe"));
}

TEST_F(FolderCopy, StagedReplaceLeavesOnlyTheNewTree) {
    const fs::path target = home() / "skills" / "x";
    ASSERT_TRUE(replace_dir_staged(src, target));
    EXPECT_EQ(tree(target), source_tree);
    EXPECT_EQ(siblings(home() / "skills"), std::vector<std::string>{"x"});

    put(target / "stale.txt", "gone");
    put(src / "SKILL.md", "v2");
    ASSERT_TRUE(replace_dir_staged(src, target));
    EXPECT_EQ(tree(target), source_tree);
    EXPECT_EQ(slurp(target / "SKILL.md"), "v2");
    EXPECT_EQ(siblings(home() / "skills"), std::vector<std::string>{"x"});
}

TEST_F(FolderCopy, VersionControlMetadataStaysBehind) {
    for (const char* meta : {".git/HEAD", ".git/objects/ab/cd", ".hg/store", ".svn/entries", "sub/.git", "sub/deep/.svn/x"})
        put(src / meta, "meta");
    put(src / ".github/workflow.yml", "kept");
    put(src / "sub/.gitignore", "kept");
    ASSERT_TRUE(replace_dir_staged(src, home() / "skills" / "x"));
    EXPECT_EQ(tree(home() / "skills" / "x"),
              (std::vector<std::string>{".github/", ".github/workflow.yml", "SKILL.md", "empty/", "sub/", "sub/.gitignore",
                                        "sub/deep/", "sub/deep/a.txt"}));
}

// A name as long as the file system allows: its working folders beside it still fit.
TEST_F(FolderCopy, ALongestNameIsReplacedInPlace) {
    const std::string longest(name_max_bytes, 'n');
    const fs::path target = home() / "skills" / longest;
    ASSERT_TRUE(replace_dir_staged(src, target));
    put(src / "SKILL.md", "v2");
    auto again = replace_dir_staged(src, target);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(slurp(target / "SKILL.md"), "v2");
    EXPECT_EQ(siblings(home() / "skills"), std::vector<std::string>{longest});
    const std::string wide = std::string(198, 'n') + "技能";  // cut inside no character
    EXPECT_EQ(sibling_name(wide, "t", "1"), "." + std::string(198, 'n') + ".t-1");
}

TEST_F(FolderCopy, FailedReplaceKeepsTarget) {
    const fs::path target = home() / "skills" / "x";
    put(target / "keep.txt", "keep");
    auto s = replace_dir_staged(home() / "missing", target);
    ASSERT_FALSE(s);
    EXPECT_EQ(tree(target), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(siblings(home() / "skills"), std::vector<std::string>{"x"});

    ::mkfifo((src / "pipe").c_str(), 0600);
    EXPECT_FALSE(replace_dir_staged(src, target));
    EXPECT_EQ(tree(target), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(siblings(home() / "skills"), std::vector<std::string>{"x"});

    auto root = replace_dir_staged(src, "/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, "目标目录没有父目录：/");
}

TEST_F(FolderCopy, RemoveIfExists) {
    EXPECT_TRUE(remove_dir_if_exists(home() / "does-not-exist"));
    EXPECT_TRUE(remove_dir_if_exists(home() / "no" / "parent"));
    ASSERT_TRUE(remove_dir_if_exists(src));
    EXPECT_FALSE(fs::exists(src));

    if (::geteuid() != 0) {  // permissions do not bind root
        put(home() / "locked" / "inner" / "f", "x");
        ::chmod((home() / "locked").c_str(), 0500);
        EXPECT_FALSE(remove_dir_if_exists(home() / "locked" / "inner"));
        ::chmod((home() / "locked").c_str(), 0700);
    }
}

TEST(FolderCopyNames, CheckPathSegment) {
    for (std::string ok : {"my-skill", "a.b", "技能", ".hidden", "a\"b"}) {
        auto r = check_path_segment(ok, skill_id_label);
        ASSERT_TRUE(r) << ok;
        EXPECT_EQ(*r, ok);
    }
    struct Case {
        std::string name, message;
    } bad[] = {
        {"", "非法技能 ID：\"\""},
        {" x", "非法技能 ID：\" x\""},
        {"x ", "非法技能 ID：\"x \""},
        {"x\u3000", "非法技能 ID：\"x\u3000\""},
        {".", "非法技能 ID：\".\""},
        {"..", "非法技能 ID：\"..\""},
        {"...", "非法技能 ID：\"...\""},
        {"a/b", "非法技能 ID：\"a/b\""},
        {"a\\b", "非法技能 ID：\"a\\\\b\""},
        {"c:", "非法技能 ID：\"c:\""},
        {"a:b", "非法技能 ID：\"a:b\""},
        {"a\tb", "非法技能 ID：\"a\\tb\""},
        {"a\x01" "b", "非法技能 ID：\"a\\u{1}b\""},
        {"a\u0085b", "非法技能 ID：\"a\\u{85}b\""},
        {"a\"b/", "非法技能 ID：\"a\\\"b/\""},
    };
    for (const auto& c : bad) {
        auto r = check_path_segment(c.name, skill_id_label);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(check_path_segment("..", repo_id_label).error().message, "非法仓库 ID：\"..\"");

    // Over the file system's limit: the limit named, only the beginning shown.
    EXPECT_TRUE(check_path_segment(std::string(name_max_bytes, 'a'), skill_id_label));
    const std::string wide = std::string(39, 'a') + "技" + std::string(300, 'b');
    auto long_name = check_path_segment(wide, skill_id_label);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message, "非法技能 ID：超过文件系统允许的 255 字节（共 " + std::to_string(wide.size()) +
                                             " 字节，开头为 \"" + std::string(39, 'a') + "\"…）");
    auto bad_and_long = check_path_segment(std::string(1000, '/'), mount_dir_label);
    ASSERT_FALSE(bad_and_long);
    EXPECT_LT(bad_and_long.error().message.size(), 200u);
}

}  // namespace
}  // namespace vorn::routing
