// The repository address parser, as one table.
#include <gtest/gtest.h>

#include "store/repo_url.hpp"

namespace vorn::store {
namespace {

// Checks parse_repo_url against one table of addresses, each row either giving the expected parts
// or the exact refusal. The loop picks the branch by whether a row has parts. For accepted rows
// the label and clone address are built from those parts, so the rows need not repeat them.
struct Parsed {
    const char* host;
    const char* owner;
    const char* repo;
    bool github;
};

struct Case {
    const char* address;
    std::optional<Parsed> parsed;
    // Read only when parsed is empty; accepted rows leave it at the default.
    const char* error = "";
};

// The rows keep c_str() pointers into this string, so it has to outlive the table.
const std::string example = "无法解析，请填写完整地址，例如 https://github.com/owner/repo";

TEST(RepoUrl, ParsesTheThreeFormsAndRefusesTheRest) {
    const Case cases[] = {
        {"  https://github.com/Owner/Repo.git/ \n", Parsed{"github.com", "Owner", "Repo", true}},
        {"http://gitee.com/o/r", Parsed{"gitee.com", "o", "r", false}},
        {"owner/repo", Parsed{"github.com", "owner", "repo", true}},
        {"owner/repo.git", Parsed{"github.com", "owner", "repo", true}},
        {"WWW.GitHub.com/o/r", Parsed{"WWW.GitHub.com", "o", "r", true}},
        {"gitlab.com/o/r.git.git", Parsed{"gitlab.com", "o", "r.git", false}},
        {"git@host:group/project.git", Parsed{"host", "group", "project", false}},
        {"git@github.com:/o/r/", Parsed{"github.com", "o", "r", true}},
        {"h/o\tx/r", Parsed{"h", "o\tx", "r", false}},  // a tab is not looked for
        {"h/工作/技能", Parsed{"h", "工作", "技能", false}},
        {"   ", std::nullopt, "git 地址不能为空"},
        {"git@host", std::nullopt, "SSH 地址格式应为 git@host:owner/repo"},
        {"git@host:", std::nullopt, "无法解析 owner"},
        {"git@host:///", std::nullopt, "无法解析 owner"},
        {"git@host:owner", std::nullopt, "无法解析 repo"},
        {"git@host:owner//repo", std::nullopt, "无法解析 repo"},
        {"git@host:a/b/c", std::nullopt, "地址路径过深，请使用 host/owner/repo"},
        {"git@:owner/repo", std::nullopt, "owner / repo / host 不能为空"},
        {"git@h:o/.git", std::nullopt, "owner / repo / host 不能为空"},
        {"https://", std::nullopt, "无法解析地址"},
        {"///", std::nullopt, "无法解析地址"},
        {"word", std::nullopt, example.c_str()},
        {"https://github.com/", std::nullopt, example.c_str()},
        {"host//repo", std::nullopt, example.c_str()},
        {"host/a/b/c", std::nullopt, "地址路径过深，请使用 https://host/owner/repo"},
        {"a///b", std::nullopt, "地址路径过深，请使用 https://host/owner/repo"},
        {"HTTPS://github.com/o/r", std::nullopt, "地址路径过深，请使用 https://host/owner/repo"},
        {"ssh://git@github.com/o/r", std::nullopt, "地址路径过深，请使用 https://host/owner/repo"},
        {"host/owner/.git", std::nullopt, "owner / repo / host 不能为空"},
        {"host/my owner/repo", std::nullopt, "地址含非法空格"},
        {"o/my repo", std::nullopt, "地址含非法空格"},
    };
    for (const auto& c : cases) {
        // Names the row in failure output, which matters because a failed ASSERT leaves the whole
        // test, not just this pass of the loop.
        SCOPED_TRACE(c.address);
        auto r = parse_repo_url(c.address);
        if (!c.parsed) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_TRUE(r.error().causes.empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->host, c.parsed->host);
        EXPECT_EQ(r->owner, c.parsed->owner);
        EXPECT_EQ(r->repo, c.parsed->repo);
        EXPECT_EQ(r->is_github, c.parsed->github);
        EXPECT_EQ(r->label, std::string(c.parsed->owner) + "/" + c.parsed->repo);
        EXPECT_EQ(r->clone_url, "https://" + std::string(c.parsed->host) + "/" + c.parsed->owner + "/" + c.parsed->repo);
    }
}

}  // namespace
}  // namespace vorn::store
