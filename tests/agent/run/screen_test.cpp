// The command-safety screen: one table of commands with both verdicts in the three modes, and
// the building blocks the write check shares.

#include <gtest/gtest.h>

#include "agent/run/screen.hpp"

namespace {

using namespace vorn::agent;

struct ScreenCase {
    std::string command;
    bool needs;    // needs_approval
    bool ask;      // auto_approves in "ask"
    bool autom;    // auto_approves in "auto"
    bool trusted;  // auto_approves in "trusted"
};

// Shorthands for the usual rows.
ScreenCase reads(std::string c) { return {std::move(c), false, true, true, true}; }
ScreenCase writes(std::string c) { return {std::move(c), true, false, true, true}; }            // runs in auto
ScreenCase held_in_auto(std::string c) { return {std::move(c), true, false, false, true}; }    // held in auto
ScreenCase dangerous(std::string c) { return {std::move(c), true, false, false, false}; }      // never unasked

class Screen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, Verdicts) {
    const auto& c = GetParam();
    EXPECT_EQ(needs_approval(c.command), c.needs) << "needs_approval";
    EXPECT_EQ(auto_approves(AuthMode::Ask, c.command), c.ask) << "ask";
    EXPECT_EQ(auto_approves(AuthMode::Auto, c.command), c.autom) << "auto";
    EXPECT_EQ(auto_approves(AuthMode::Trusted, c.command), c.trusted) << "trusted";
}

INSTANTIATE_TEST_SUITE_P(
    EdgeList, Screen,
    ::testing::Values(
        // dangerous patterns
        dangerous("rm -rf /tmp/build"), dangerous("RM -R build /"), dangerous("rm -r build / x"),
        dangerous("rm x --no-preserve-root"), dangerous("echo 'mkfs'"),
        // a pattern in a comment: nothing runs that needs approval, yet nothing runs unasked
        ScreenCase{"# dd if=/dev/zero\nls", false, false, false, false},
        held_in_auto("rm -r build"),
        // plain reading
        reads("ls -la | grep foo && wc -l notes.txt"), reads("ls 2>&1"), reads("ls >&2"), reads("ls 2>&-"),
        reads("'/usr/bin/ls' -l"), reads("git status"), reads("git log --oneline"), reads("sed -n p notes.txt"),
        reads("find . -name x"), reads("sort data"), reads(""), reads("# just a note"), reads("echo \"a > b\""),
        reads("cat a; echo b || pwd"),
        // redirections
        writes("ls > out.txt"), writes("ls 2>/dev/null"), writes("ls >&out"), writes("ls &>out"), writes("ls >| x"),
        writes("ls >=x"), writes("ls >"), writes("cat <>f"),
        // substitutions, quoted or not
        writes("echo $(whoami)"), writes("echo ${HOME}"), writes("echo \"$(whoami)\""), writes("echo '$(whoami)'"),
        writes("echo `id`"), writes("echo \"${HOME}\""), reads("echo '${HOME}'"),
        // programs behind assignments and wrappers
        writes("FOO=1 BAR=2 ls"), writes("FOO=1"), held_in_auto("timeout 5 rm -r build"), held_in_auto("env -i rm x"),
        writes("nohup nice time env command ls"), reads("timeout 5 ls"), reads("env -i ls"),
        // git
        held_in_auto("git push"), writes("git -C repo status"), writes("git commit -m x"),
        held_in_auto("git checkout main"),
        // sed, find, sort, tee, cmd
        writes("sed -i s/a/b/ notes.txt"), writes("find . -delete"), writes("find . -fprint0 out"),
        writes("sort -o out data"), writes("tee log"), writes("cmd /c start notes.txt"), writes("cmd /c dir"),
        // segments
        held_in_auto("ls\nrm -r build"), held_in_auto("echo \\'; rm -r build"), held_in_auto("echo a#b; rm -r build"),
        // auto mode
        writes("mkdir out"), held_in_auto("chmod +x run.sh"), held_in_auto("cp a /etc/hosts.bak")),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Tightened, Screen,
    ::testing::Values(
        held_in_auto("ls\nrm -r src"), writes("echo \"$(touch x)\""), held_in_auto("cat <(rm -r x)"), held_in_auto("echo \"$(rm -r x)\""),
        held_in_auto("echo `kill 1`"), held_in_auto("ls $(echo $(git reset --hard))"), writes("echo \"$(date)\" > log"),
        writes("cat >(tee x)"), writes("awk 'BEGIN{system(\"rm x\")}'"), writes("awk '{print > \"f\"}' data"),
        writes("xdg-open a.html"), writes("open a.html"), writes("invoke-item a.html"), writes("git branch -D x"),
        writes("git branch -m a b"), writes("git branch newbranch"), writes("git remote add o u"),
        writes("git remote remove o"), writes("git remote set-url o u"), writes("git diff --output=x"),
        writes("git log --output x"), writes("sed -ni 's/a/b/' f"), writes("sed --in-place 's/a/b/' f"),
        writes("sed -i.bak 's/a/b/' f"), writes("sed -f script f"), writes("sed --file=script f"),
        writes("sed 's/a/b/w out' f"), writes("sed -n '1e rm x' f"), writes("sed -n 'w out' f"),
        writes("sed -e p -e 'w out' f"), reads("sed -n '/[/p;/]w out/p' f"), writes("sed -n '/[/]/w out' f"), writes("sed -n \"$p\" f"),
        writes("sed -n 1p *"), writes("sed p f -i"), writes("find . -fls out"), writes("sort --output=x d"),
        writes("sort -ro x d"), writes("uniq a b"), writes("uniq -c a b"), writes("tree -o x"), writes("tree -R -H ."),
        writes("rg --pre cat x"), writes("rg --pre=cat x"), writes("ls >&out"), writes("LD_PRELOAD=x ls"),
        writes("env PAGER=x git log"), writes("GIT_EXTERNAL_DIFF=./x git diff"), held_in_auto("echo $'\\''; rm x; '"),
        writes("ls\u00a0#; touch x"), writes("file -C -m magic"),
        // still read-only
        reads("sed -n '1,40p' f"), reads("sed -n '/x/p' f"), reads("sed -n '$p' f"), reads("sed -n '/a/,/b/p;$=' f"),
        reads("sed -e 1p -e 3q f"), reads("sed -n '/[/]/p' f"), reads("sed 5q f"), reads("sed '1,3d' f"),
        reads("git branch"), reads("git branch -a"), reads("git branch -r -v"), reads("git branch --show-current"),
        reads("git branch --list 'feat*'"), reads("git remote"), reads("git remote -v"),
        reads("git remote show origin"), reads("git remote get-url origin"), reads("uniq a"), reads("uniq -c a"),
        reads("uniq -f 2 a"), reads("ls 2>&1"), reads("tree -L 2"), reads("rg -n foo src"),
        reads("grep -rn x . | head -20")),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(ScreenParts, DangerousPatterns) {
    EXPECT_TRUE(is_dangerous_command("rm -rf /tmp/x"));
    EXPECT_TRUE(is_dangerous_command("format C:"));
    EXPECT_TRUE(is_dangerous_command("rd /s /q c:\\"));
    EXPECT_TRUE(is_dangerous_command(":(){ :|:& };:"));
    EXPECT_TRUE(is_dangerous_command("rm x\n/"));  // a line feed counts as a space
    EXPECT_FALSE(is_dangerous_command("rm -r build"));
    EXPECT_FALSE(is_dangerous_command("/"));
    EXPECT_FALSE(is_dangerous_command("ls /"));
}

TEST(ScreenParts, Comments) {
    EXPECT_EQ(strip_shell_comments("ls # list\npwd"), "ls \npwd");
    EXPECT_EQ(strip_shell_comments("# all"), "");
    EXPECT_EQ(strip_shell_comments("echo a#b"), "echo a#b");
    EXPECT_EQ(strip_shell_comments("echo '#x' \"#y\" \\#z"), "echo '#x' \"#y\" \\#z");
    EXPECT_EQ(strip_shell_comments("a;#c\nb"), "a;\nb");
    EXPECT_EQ(strip_shell_comments("a|#c"), "a|");
}

TEST(ScreenParts, Segments) {
    using V = std::vector<std::string>;
    for (auto text : {"a | b", "a & b", "a && b", "a || b", "a; b", "a\nb"}) EXPECT_EQ(split_command_segments(text), (V{"a", "b"})) << text;
    EXPECT_EQ(split_command_segments("echo 'x; y'"), V{"echo 'x; y'"});
    EXPECT_EQ(split_command_segments("ls 2>&1 | grep x"), (V{"ls 2>&1", "grep x"}));
    EXPECT_EQ(split_command_segments(" ;; \n "), V{});
    EXPECT_EQ(split_command_segments("echo \\; x"), V{"echo \\; x"});
}

TEST(ScreenParts, ProgramNames) {
    EXPECT_EQ(segment_program_name("FOO=1 BAR=2 ls -l"), "ls");
    EXPECT_EQ(segment_program_name("'/usr/bin/ls' -l"), "ls");
    EXPECT_EQ(segment_program_name("C:\\tools\\Grep.exe x"), "Grep.exe");
    EXPECT_EQ(segment_program_name("timeout 5 rm -r build"), "rm");
    EXPECT_EQ(segment_program_name("timeout 2.5 ls"), "ls");
    EXPECT_EQ(segment_program_name("env -u HOME -C /tmp ls"), "ls");
    EXPECT_EQ(segment_program_name("nohup nice time env command ls"), "command");
    EXPECT_EQ(segment_program_name("FOO=1"), std::nullopt);
    EXPECT_EQ(segment_program_name("env"), std::nullopt);
    EXPECT_EQ(segment_program_name("-x=1 ls"), "-x=1");
    EXPECT_EQ(git_subcommand("git -C repo status"), "repo");
    EXPECT_EQ(git_subcommand("/usr/bin/GIT Log -p"), "log");
    EXPECT_EQ(git_subcommand("git --version"), std::nullopt);
    EXPECT_EQ(git_subcommand("ls"), std::nullopt);
}

TEST(ScreenParts, WritingArguments) {
    EXPECT_TRUE(segment_writes_files("tee", "tee"));
    EXPECT_TRUE(segment_writes_files("find", "find . -exec rm {} ;"));
    EXPECT_TRUE(segment_writes_files("find", "find . -fprintf out x"));
    EXPECT_FALSE(segment_writes_files("find", "find . -print"));
    EXPECT_TRUE(segment_writes_files("sort", "sort -o out"));
    EXPECT_FALSE(segment_writes_files("sort", "sort -n data"));
    EXPECT_TRUE(segment_writes_files("uniq", "uniq in out"));
    EXPECT_FALSE(segment_writes_files("uniq", "uniq -w 3 in"));
    EXPECT_FALSE(segment_writes_files("ls", "ls -o"));
    EXPECT_TRUE(is_read_only_segment("FOO=1") == false);
    EXPECT_TRUE(is_read_only_segment("''"));
}

}  // namespace
