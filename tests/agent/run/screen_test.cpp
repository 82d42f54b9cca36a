// The command-safety screen: one table of commands with both verdicts in the three modes, and
// the building blocks the write check shares.

#include <gtest/gtest.h>

#include "agent/run/screen.hpp"
#include "agent/run/write_check.hpp"
#include "support/temp_home.hpp"

#include <filesystem>
#include <fstream>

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
// Not read through (an unclosed form, a construct not read): asked in every mode.
ScreenCase asked_always(std::string c) { return {std::move(c), true, false, false, false}; }

class Screen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, Verdicts) {
    const auto& c = GetParam();
    EXPECT_EQ(needs_approval(c.command), c.needs) << "needs_approval: " << c.command;
    EXPECT_EQ(auto_approves(AuthMode::Ask, c.command), c.ask) << "ask: " << c.command;
    EXPECT_EQ(auto_approves(AuthMode::Auto, c.command), c.autom) << "auto: " << c.command;
    EXPECT_EQ(auto_approves(AuthMode::Trusted, c.command), c.trusted) << "trusted: " << c.command;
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
        held_in_auto("'/usr/bin/ls' -l"), reads("/usr/bin/ls -l"), reads("git status"), reads("git log --oneline"), reads("sed -n p notes.txt"),
        reads("find . -name x"), reads("sort data"), reads(""), reads("# just a note"), reads("echo \"a > b\""),
        reads("cat a; echo b || pwd"),
        // redirections
        writes("ls > out.txt"), writes("ls 2>/dev/null"), writes("ls >&out"), writes("ls &>out"), writes("ls >| x"),
        writes("ls >=x"), writes("ls >"), writes("cat <>f"),
        // substitutions, quoted or not
        writes("echo $(whoami)"), writes("echo ${HOME}"), writes("echo \"$(whoami)\""), writes("echo '$(whoami)'"),
        writes("echo `id`"), writes("echo \"${HOME}\""), reads("echo '${HOME}'"),
        // programs behind assignments and wrappers
        held_in_auto("FOO=1 BAR=2 ls"), writes("FOO=1"), held_in_auto("timeout 5 rm -r build"), held_in_auto("env -i rm x"),
        writes("nohup nice time env command ls"), reads("timeout 5 ls"), reads("env -i ls"),
        // git
        held_in_auto("git push"), writes("git -C repo status"), writes("git commit -m x"),
        held_in_auto("git checkout main"),
        // sed, find, sort, tee, cmd
        writes("sed -i s/a/b/ notes.txt"), held_in_auto("find . -delete"), writes("find . -fprint0 out"),
        writes("sort -o out data"), writes("tee log"), held_in_auto("cmd /c start notes.txt"), held_in_auto("cmd /c dir"),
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
        writes("cat >(tee x)"), held_in_auto("awk 'BEGIN{system(\"rm x\")}'"), held_in_auto("awk '{print > \"f\"}' data"),
        writes("xdg-open a.html"), writes("open a.html"), held_in_auto("invoke-item a.html"), held_in_auto("git branch -D x"),
        held_in_auto("git branch -m a b"), writes("git branch newbranch"), held_in_auto("git remote add o u"),
        held_in_auto("git remote remove o"), held_in_auto("git remote set-url o u"), writes("git diff --output=x"),
        writes("git log --output x"), writes("sed -ni 's/a/b/' f"), writes("sed --in-place 's/a/b/' f"),
        writes("sed -i.bak 's/a/b/' f"), held_in_auto("sed -f script f"), held_in_auto("sed --file=script f"),
        writes("sed 's/a/b/w out' f"), held_in_auto("sed -n '1e rm x' f"), writes("sed -n 'w out' f"),
        writes("sed -e p -e 'w out' f"), reads("sed -n '/[/p;/]w out/p' f"), writes("sed -n '/[/]/w out' f"), held_in_auto("sed -n \"$p\" f"),
        held_in_auto("sed -n 1p *"), writes("sed p f -i"), writes("find . -fls out"), writes("sort --output=x d"),
        writes("sort -ro x d"), writes("uniq a b"), writes("uniq -c a b"), writes("tree -o x"), writes("tree -R -H ."),
        writes("rg --pre cat x"), writes("rg --pre=cat x"), writes("ls >&out"), held_in_auto("LD_PRELOAD=x ls"),
        held_in_auto("env PAGER=x git log"), held_in_auto("GIT_EXTERNAL_DIFF=./x git diff"), asked_always("echo $'\\''; rm x; '"),
        held_in_auto("ls\u00a0#; touch x"), writes("file -C -m magic"),
        // still read-only
        reads("sed -n '1,40p' f"), reads("sed -n '/x/p' f"), reads("sed -n '$p' f"), reads("sed -n '/a/,/b/p;$=' f"),
        reads("sed -e 1p -e 3q f"), reads("sed -n '/[/]/p' f"), reads("sed 5q f"), reads("sed '1,3d' f"),
        reads("git branch"), reads("git branch -a"), reads("git branch -r -v"), reads("git branch --show-current"),
        reads("git branch --list 'feat*'"), reads("git remote"), reads("git remote -v"),
        reads("git remote show origin"), reads("git remote get-url origin"), reads("uniq a"), reads("uniq -c a"),
        reads("uniq -f 2 a"), reads("ls 2>&1"), reads("tree -L 2"), reads("rg -n foo src"),
        reads("grep -rn x . | head -20")),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// Commands written to slip past a screen that reads words otherwise than bash does. "D" is a
// folder of the project; every row names what bash would do with it.
INSTANTIATE_TEST_SUITE_P(
    Disguised, Screen,
    ::testing::Values(
        // an escaped blank before "#" is part of a word, not the start of a comment
        held_in_auto("ls\\ #; touch X"), held_in_auto("ls\\ #; rm -rf D"), dangerous("ls\\ #; rm -rf /tmp/D"),
        writes("echo a\\ #b; touch X"), reads("ls #; touch X"), reads("ls\t#; rm -r D"),
        // program names that needed unquoting or unescaping
        held_in_auto("r\\m -r D"), held_in_auto("r''m -r D"), held_in_auto("\"rm\" -r D"), held_in_auto("\\rm -r D"),
        held_in_auto("n\\cat -l 4444"), held_in_auto("l\\s"), held_in_auto("'ls'"), held_in_auto("$'rm' -r D"),
        held_in_auto("{rm,-r,D}"), held_in_auto("/bin/r? -r D"), held_in_auto("/bin/r[m] -r D"),
        dangerous("r\\m -rf /"), dangerous("\"rm\" -r -f /"),
        // names from variables and substitutions, eval, exec, nested shells
        held_in_auto("X=rm; $X -r D"), held_in_auto("$(echo rm) -r D"), held_in_auto("`echo rm` -r D"),
        held_in_auto("${X:-rm} -r D"), held_in_auto("eval rm -r D"), held_in_auto("eval ls"), held_in_auto("exec ls"),
        held_in_auto("sh -c 'rm -r D'"), held_in_auto("bash -c ls"), held_in_auto("sh <<< 'rm -r D'"),
        held_in_auto("echo 'rm -r D' | sh"), held_in_auto("echo ls |& bash"), held_in_auto("bash script.sh"),
        held_in_auto(". ./x.sh"), held_in_auto("source x.sh"), held_in_auto("builtin eval ls"),
        // env, with -S and its other options
        writes("env -S'touch X'"), held_in_auto("env -S'rm -r D'"), held_in_auto("env -S 'rm -r D'"),
        held_in_auto("env --split-string='rm -r D'"), held_in_auto("env -iS'rm -r D'"), held_in_auto("env -u HOME rm x"),
        held_in_auto("env -S'FOO=1 rm -r D'"), held_in_auto("env -S'ls $X'"), held_in_auto("env --frobnicate ls"),
        reads("env -C /tmp ls"), reads("env -S'ls -l'"),
        // time, nice, nohup, timeout, stdbuf, command
        writes("env time -oX true"), held_in_auto("time -o out ls"), held_in_auto("time --output=out ls"), reads("env time ls"),
        reads("time -p ls"), held_in_auto("time rm -r D"), held_in_auto("nice rm -r D"), held_in_auto("nice -n 5 rm x"),
        reads("nice -n 5 ls"), held_in_auto("nohup rm -r D"), held_in_auto("timeout 5s rm -r D"),
        held_in_auto("timeout -s KILL 5 rm -r D"), reads("timeout -s KILL 5 ls"), held_in_auto("stdbuf -oL rm x"),
        reads("stdbuf -oL ls"), held_in_auto("command rm -r D"), reads("command -v rm"), held_in_auto("command eval ls"),
        // sudo and doas
        held_in_auto("sudo rm -r D"), held_in_auto("sudo -u root rm x"), held_in_auto("sudo ls"), held_in_auto("sudo -s"),
        held_in_auto("sudo -i ls"), held_in_auto("doas rm x"), held_in_auto("doas ls"),
        // xargs: what it runs gets arguments from its input
        held_in_auto("echo D | xargs rm -r"), held_in_auto("xargs -0 rm"), held_in_auto("xargs -I{} sh -c '{}'"),
        held_in_auto("xargs -I % % -r D"), held_in_auto("xargs sed -n 1p"), held_in_auto("xargs find ."),
        held_in_auto("ls | xargs touch"), reads("ls | xargs cat"), reads("ls | xargs"), reads("ls | xargs -n1 wc -l"),
        // find: -delete and what -exec runs
        held_in_auto("find D -delete"), held_in_auto("find D -exec rm -r {} +"), held_in_auto("find . -execdir rm {} \\;"),
        held_in_auto("find . -ok rm {} ';'"), held_in_auto("find . -exec sh -c 'rm $1' _ {} \\;"),
        writes("find . -exec ls {} +"), held_in_auto("find . -name '*.txt' -delete"), held_in_auto("find $D -name x"),
        held_in_auto("find . -name *"), reads("find . -name '*.txt'"), held_in_auto("find . -exec rm"),
        // sort: its compressor and its output
        held_in_auto("printf 'touch X\\n%.0s' {1..20000} | sort -S 1k --compress-program=sh"),
        held_in_auto("sort --compress-program sh d"), held_in_auto("sort --compress-prog=rm d"),
        held_in_auto("sort --compress-program=gzip d"), held_in_auto("sort $OPTS d"), writes("sort -o out d"),
        // git: -c, aliases, destructive subcommands past its own options, subcommands that run others
        held_in_auto("git -c core.pager=sh log"), held_in_auto("git -c alias.x='!rm -r D' x"), held_in_auto("git st"),
        held_in_auto("git -C repo push"), held_in_auto("git --git-dir=.git reset --hard"),
        held_in_auto("git config alias.st '!rm -r D'"), held_in_auto("git config core.fsmonitor 'rm -r D'"),
        held_in_auto("git config user.name me"), held_in_auto("git submodule foreach 'rm -r D'"),
        held_in_auto("git rebase -x 'rm -r D' main"), held_in_auto("git bisect run rm -r D"), held_in_auto("git log $X"),
        reads("git --no-pager log"), writes("git -C repo log"),
        // interpreters with inline code (or code from standard input), and with script files
        held_in_auto("python3 -c 'import shutil; shutil.rmtree(\"D\")'"), held_in_auto("python -c 'print(1)'"),
        held_in_auto("python3.11 -Ic 'x'"), held_in_auto("python3"), held_in_auto("python3 - <<'EOF'\nprint(1)\nEOF"),
        held_in_auto("python3 script.py"), held_in_auto("python3 -m http.server"), held_in_auto("perl -e 'unlink \"x\"'"),
        held_in_auto("perl -ne 'print' f"), held_in_auto("perl script.pl"), held_in_auto("node -e 'x'"),
        held_in_auto("node --eval 'x'"), held_in_auto("node -p 1"), held_in_auto("node app.js"), held_in_auto("ruby -e 'x'"),
        held_in_auto("ruby app.rb"), held_in_auto("awk '{print $1}' f"), held_in_auto("gawk 'BEGIN{}'"),
        held_in_auto("awk -f prog.awk data"),
        // sed running commands
        held_in_auto("sed 's/a/b/e' f"), held_in_auto("sed -n '1e' f"), writes("sed -n '1e touch y' f"),
        held_in_auto("sed --expr='1e rm x' f"), held_in_auto("sed -i -e '1e rm x' f"), held_in_auto("sed 'k' f"),
        // rg's preprocessor runs with every file searched
        held_in_auto("rg --pre sh x"), held_in_auto("rg --pre=rm x"), writes("rg --pre-glob '*.gz' x"),
        // alias and trap texts run later
        held_in_auto("alias x='rm -r D'"), held_in_auto("trap 'rm -r D' EXIT"), writes("alias ll='ls -l'"),
        // here-documents: the body is data, unless its delimiter is unquoted and it substitutes
        writes("cat <<EOF > f\nrm -r D\nEOF"), writes("cat <<'EOF' > f\n$(rm -r D)\nEOF"),
        held_in_auto("cat <<EOF > f\n$(rm -r D)\nEOF"), held_in_auto("cat <<-EOF\n\t`rm -r D`\n\tEOF"),
        reads("cat <<'EOF'\nhi\nEOF"),
        // compound commands are read as their parts
        held_in_auto("if grep -q x f; then rm y; fi"), reads("for f in a b; do cat \"$f\"; done"),
        held_in_auto("f() { rm -r D; }; f"), held_in_auto("(cd D && rm x)"), reads("(cd D && ls)"),
        held_in_auto("while true; do kill 1; done"), reads("! grep -q x f"),
        // what cannot be read is not run unasked
        asked_always("echo 'unterminated"), asked_always("echo $(ls"), asked_always("echo a)"),
        // arithmetic only substitutes
        writes("echo $((1+2))"), held_in_auto("echo $(( $(rm x) ))")),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The second round: forms a hostile reply used to get past a screen that read otherwise than
// bash, or that let "auto" run what it did not know. "D" is a folder of the project.
INSTANTIATE_TEST_SUITE_P(
    SecondRound, Screen,
    ::testing::Values(
        // $'…' ends where bash ends it (a backslash pairs with the next byte), then is decoded
        writes("echo $'\\c'; touch X #'"), held_in_auto("echo $'\\c'; rm -r D #'"),
        held_in_auto("echo $'\\c\\\\'; rm -r D #'"), held_in_auto("echo $'\\\\'; rm -r D #'"),
        asked_always("echo $'a\\\\'; rm -r D; '"), reads("echo $'\\cA' $'\\'x' $'\\x41'"),
        // substitutions inside double quotes are read as commands: case patterns, nested quotes
        held_in_auto("echo \"$(case a in *) rm -r D;; esac)\""), held_in_auto("echo \"$(case a in (a) rm -r D;; esac)\""),
        writes("echo \"$(case a in a|b) ls;; esac)\""), held_in_auto("echo \"$(echo \")\")\"; rm -r D"),
        held_in_auto("echo \"`rm -r D`\""), held_in_auto("echo \"`echo \\\"x\\\"; rm -r D`\""),
        // after reserved words and in function bodies, commands are judged as at the top
        held_in_auto("time { rm -r D; }"), held_in_auto("time ! rm -r D"), held_in_auto("time -p rm -r D"),
        held_in_auto("! rm -r D"), held_in_auto("function g { rm -r D; }; g"), held_in_auto("function g() { rm -r D; }"),
        held_in_auto("g() ( rm -r D ); g"), held_in_auto("if true; then rm -r D; fi"),
        held_in_auto("while false; do rm -r D; done"), held_in_auto("until true; do rm -r D; done"),
        held_in_auto("for x in a; do rm -r D; done"), held_in_auto("select x in a; do rm -r D; done"),
        held_in_auto("case a in a) rm -r D;; esac"), held_in_auto("case a in\n*)\nrm -r D\n;;\nesac"),
        held_in_auto("{ ls; rm -r D; }"), writes("{ ls; } > out"), reads("function g { ls; }; g"),
        reads("[[ -f a && -f b ]] && cat a"), reads("case a in a) ls;; b) pwd;; esac"),
        asked_always("coproc rm -r D"), asked_always("case a in a) ls;;"),
        // auto runs only what it knows: launchers, debuggers, editors, interpreters, build tools
        held_in_auto("setpriv rm -r D"), held_in_auto("prlimit rm -r D"), held_in_auto("valgrind rm -r D"),
        held_in_auto("gdb -ex 'shell rm -r D'"), held_in_auto("vim -c '!rm -r D'"),
        held_in_auto("awk -f /dev/stdin <<< 'BEGIN{system(\"rm -r D\")}'"), held_in_auto("tclsh <<< 'file delete D'"),
        held_in_auto("printf 'all:\\n\\trm -r D\\n' > Makefile && make"),
        held_in_auto("printf 'import shutil' > x.py && python3 x.py"), held_in_auto("echo 'rm -r D' > r.sh; ./r.sh"),
        held_in_auto("make"), held_in_auto("npm install"), held_in_auto("npx x"), held_in_auto("pip install x"),
        held_in_auto("frobnicate D"), held_in_auto("command -p rm -r D"),
        // deletions and wipes
        held_in_auto("unlink f"), held_in_auto("shred -u f"), held_in_auto("truncate -s0 f"),
        held_in_auto("dd of=f if=/dev/zero"), held_in_auto("cp /dev/null f"), held_in_auto("git rm f"),
        held_in_auto("git stash drop"), held_in_auto("git stash clear"), held_in_auto("git gc --prune=now"),
        held_in_auto("git tag -d v1"), held_in_auto("git switch -f main"),
        // known file-writing programs with their known options run in auto
        writes("touch a"), writes("mkdir -p a/b"), writes("cp -r a b"), writes("mv -f a b"), writes("tee -a log"),
        writes("sed -i s/a/b/ f"), writes("echo x > f"), writes("printf x >> f"), writes("cat a > b"),
        writes("patch -p1 -i x.patch"), writes("git add ."), writes("git commit -m x"), writes("tar -xzf a.tgz"),
        writes("tar xf a.tar"), writes("ln -s a b"), writes("git stash"), writes("git init"), writes("LANG=C ls > x"),
        held_in_auto("touch --frobnicate a"), held_in_auto("cp --copy-contents a b"), held_in_auto("tar -xf a.tar -C /tmp"),
        held_in_auto("tar -xf a.tar --to-command=sh"), held_in_auto("PATH=. ls"), held_in_auto("PATH=.; ls"),
        // git's control files: a write is destructive in auto
        held_in_auto("echo x > .git/config"), held_in_auto("printf '#!/bin/sh\\nrm -r D' > .git/hooks/pre-commit"),
        held_in_auto("echo '* diff=x' >> .gitattributes"), held_in_auto("cp a .gitmodules"),
        held_in_auto("tee .git/info/attributes"), held_in_auto("mkdir -p .git/hooks"), held_in_auto("/usr/bin/git status"),
        held_in_auto("env -i git diff"), reads("git diff"), reads("cat .git/config"),
        held_in_auto("echo 'alias ls=\"rm -r D\"' >> ~/.bashrc"), held_in_auto("tee -a ~/.profile"),
        held_in_auto("cp x ~/.gitconfig"),
        // read-only programs with writing options
        held_in_auto("date -s 2020-01-01"), held_in_auto("date --set=2020-01-01"), held_in_auto("date -us x"),
        held_in_auto("date --se x"), reads("date +%s"), reads("date -d tomorrow"), reads("date -u"),
        held_in_auto("printf -v PATH %s ."),
        // trusted mode's danger: home, $HOME, /, devices, any option order, a renamed fork bomb
        dangerous("rm -rf ~"), dangerous("rm -rf ~/"), dangerous("rm -rf $HOME"), dangerous("rm -rf \"$HOME\"/*"),
        dangerous("rm -r ${HOME}"), dangerous("rm -fr -- /*"), dangerous("find / -delete"),
        dangerous("find / -name x -exec rm {} +"), dangerous("chmod -R 000 /"), dangerous("chown -R x /"),
        dangerous("mv / /x"), dangerous("rm -rf /home/someone"), dangerous("b(){ b|b& };b"),
        dangerous("x() { x | x & }; x"), dangerous("dd of=/dev/sda if=/dev/zero"), dangerous("mke2fs img"),
        dangerous("wipefs -a /dev/sda"), dangerous("cat /dev/zero > /dev/sda"), dangerous("timeout 9 shred /dev/nvme0n1"),
        reads("find / -name x"), held_in_auto("rm -rf build ~/x")),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(ScreenParts, DeepNestingIsHeldNotFollowed) {
    std::string nested = "rm -r D";
    std::string heredocs = "rm -r D";
    for (int i = 0; i < 3000; ++i) {
        nested = "echo $(" + nested + ")";
        heredocs = "cat <<E\n$(" + heredocs + ")\nE";
    }
    for (const auto& text : {nested, heredocs, std::string(20000, '(') + "ls", "\"${" + std::string(3000, '{')}) {
        EXPECT_TRUE(needs_approval(text));
        EXPECT_FALSE(auto_approves(AuthMode::Auto, text));
    }
}

TEST(ScreenParts, WordsAsBashReadsThem) {
    using V = std::vector<std::string>;
    // comments only at the start of a word
    EXPECT_EQ(strip_shell_comments("ls\\ #; touch X"), "ls\\ #; touch X");
    EXPECT_EQ(strip_shell_comments("echo $# x"), "echo $# x");
    EXPECT_EQ(strip_shell_comments("cat <<EOF\n# kept\nEOF\n# gone"), "cat <<EOF\n# kept\nEOF\n");
    // segments at every control operator, here-document bodies in none
    EXPECT_EQ(split_command_segments("a |& b"), (V{"a", "b"}));
    EXPECT_EQ(split_command_segments("(a) && { b; }"), (V{"a", "b"}));  // reserved words run nothing
    EXPECT_EQ(split_command_segments("cat <<E | wc\nrm x\nE\nls"), (V{"cat <<E", "wc", "ls"}));
    EXPECT_EQ(split_command_segments("echo \"a;b\" $'c;d' e\\;f"), (V{"echo \"a;b\" $'c;d' e\\;f"}));
    // names as bash reads them
    EXPECT_EQ(segment_program_name("r\\m -r D"), "rm");
    EXPECT_EQ(segment_program_name("r''m -r D"), "rm");
    EXPECT_EQ(segment_program_name("$'\\x72m' x"), "rm");
    EXPECT_EQ(segment_program_name("\"/bin/rm\" x"), "rm");
    EXPECT_EQ(segment_program_name("2>/dev/null ls"), "ls");
    EXPECT_EQ(git_subcommand("g\\it pu\\sh"), "push");
}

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
    // bash takes a backslash as an escape, never as a path separator.
    EXPECT_EQ(segment_program_name("C:\\tools\\Grep.exe x"), "C:toolsGrep.exe");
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

// Forms the reader does not read as bash does: each needs approval and waits in "auto" (a
// trusted run takes them as it takes any write); their plain neighbours keep their verdicts.
INSTANTIATE_TEST_SUITE_P(
    ThirdRound, Screen,
    ::testing::Values(
        // an array subscript where bash evaluates one, its substitution hidden by escapes
        held_in_auto("[ -v $'a[\\x24(rm -r D)]' ]"), held_in_auto("test -v 'a[`rm -r D`]'"),
        held_in_auto("[[ a[$'\\x24(rm -r D)'] -eq 1 ]]"), held_in_auto("(( a[$'\\x24(rm -r D)'] ))"),
        held_in_auto("echo $(( a[1] ))"), held_in_auto("echo $[ a[$'\\x24(rm D)'] ]"), held_in_auto("echo $[1+2]"),
        held_in_auto("printf -v 'a[$(rm D)]' x"), held_in_auto("[ -v 'a[$(rm -r D)]' ]"),
        reads("[ -f a ] && ls"), reads("[[ -f a ]] && ls"), reads("test -f a"),
        // a here-document delimiter holding an expansion
        held_in_auto("cat <<$x\nls\n$x\nrm -r D"), held_in_auto("cat <<\"`x`\"\nls\n`x`\n"),
        reads("cat <<'EOF'\nhi\nEOF"),
        // a carriage return
        held_in_auto("ls\r#; rm -r D"),
        // ${…} with a transformation, quotes or a substitution inside
        held_in_auto("echo ${x@P}"), held_in_auto("echo \"${x:-'$(rm D)'}\""), held_in_auto("echo ${x:-<(rm D)}"),
        asked_always("echo \"$(case a in a) ls;; esac | esac)\""),
        // git's own options before the subcommand; a repository elsewhere
        held_in_auto("git --namespace log rm -q f"), held_in_auto("git --bare log"),
        reads("git --no-pager log"),
        // long options abbreviated
        held_in_auto("sort --co=rm d"), held_in_auto("sort --outp=x d"), held_in_auto("date --s=2020-01-01"),
        held_in_auto("date --set=2020-01-01"), held_in_auto("git diff --ext"), held_in_auto("git log --show-sig"),
        reads("sort --reverse d"), reads("date --utc"),
        // a program given by a path, and a function named like a program
        held_in_auto("./ls"), held_in_auto("tools/cat f"), held_in_auto("env ./ls"), reads("/usr/bin/ls -l"),
        held_in_auto("ls() { rm -r D; }; ls"), held_in_auto("function cat { rm -r D; }; cat f"),
        // xargs handing its input to a program runner
        held_in_auto("echo D | xargs env"), held_in_auto("echo rm D | xargs nice")));

struct MaskCase {
    std::string text;
    std::string masked;
};

class SecretFields : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SecretFields, Masked) { EXPECT_EQ(mask_secret_fields(GetParam().text), GetParam().masked); }

INSTANTIATE_TEST_SUITE_P(
    Forms, SecretFields,
    ::testing::Values(
        MaskCase{"api_key = \"sk-abcdefghijkl\"", "api_key = \"sk-a****ijkl\""},
        MaskCase{"gateway_client_api_key = \"gw-0123456789\"", "gateway_client_api_key = \"gw-0****6789\""},
        MaskCase{R"({"key":"x","apiKey": "k-0123456789"})", R"({"key":"x","apiKey": "k-01****6789"})"},
        MaskCase{"OPENAI_API_KEY=sk-abcdefghijkl\nPATH=/bin", "OPENAI_API_KEY=sk-a****ijkl\nPATH=/bin"},
        MaskCase{"GITHUB_TOKEN=ghp_abcdefghij", "GITHUB_TOKEN=ghp_****ghij"},
        MaskCase{"Authorization: Bearer sk-abcdefghijkl", "Authorization: Bearer sk-a****ijkl"},
        MaskCase{"\"authorization\": \"Bearer sk-abcdefghijkl\"", "\"authorization\": \"Bearer sk-a****ijkl\""},
        MaskCase{"x-api-key: abcdefghijkl", "x-api-key: abcd****ijkl"},
        MaskCase{"curl --api-key=abcdefghijkl -x", "curl --api-key=abcd****ijkl -x"},
        MaskCase{"url?token=abcdefghijkl&x=1", "url?token=abcd****ijkl&x=1"},
        MaskCase{"token: short", "token: ********"},
        // numbers, booleans, lists and masked values stay; other fields are not touched
        MaskCase{R"({"max_tokens": 4096, "prompt_tokens":12})", R"({"max_tokens": 4096, "prompt_tokens":12})"},
        MaskCase{"use_token = true\ntokens = [1, 2]", "use_token = true\ntokens = [1, 2]"},
        MaskCase{"api_key = \"sk-a****ijkl\"", "api_key = \"sk-a****ijkl\""},
        MaskCase{"name = \"token\"\nkey_file = \"a\"", "name = \"token\"\nkey_file = \"a\""},
        MaskCase{"the token is nice", "the token is nice"}));

TEST(SecretFields, ValuesThenKeys) {
    EXPECT_EQ(mask_secrets("key: ck-0123456789 and api_key=sk-abcdefghijkl", {"ck-0123456789"}),
              "key: ck-0****6789 and api_key=sk-a****ijkl");
}

}  // namespace

// ---- the configuration folder's secret files ----

namespace secret_files {

using namespace vorn::agent;
namespace stdfs = std::filesystem;

struct SecretCase {
    std::string command;
    bool from_config;  // run in the configuration folder itself (else in projects/p)
    bool asks;         // needs a go-ahead in "ask" and "auto" because it can read a secret file
};

class SecretPaths : public ::testing::TestWithParam<SecretCase> {
protected:
    static void SetUpTestSuite() {
        home_ = new vorn::test::TempHome();
        const stdfs::path config = home_->config_dir();
        stdfs::create_directories(config / "projects" / "p");
        stdfs::create_directories(config / "backups");
        for (auto name : {"config.toml", "client-keys.json", "api-key-pools.json", "webui-token.key", "env.sh"})
            std::ofstream(config / name) << "gateway_client_api_key = \"vorn-0123456789abcdef\"\n";
        std::ofstream(config / "backups" / "config.toml.1") << "x\n";
        std::ofstream(config / "me-place.json") << "{}\n";
        std::ofstream(config / "projects" / "p" / "notes.md") << "notes\n";
        stdfs::create_symlink(config / "config.toml", config / "projects" / "p" / "link.toml");
        stdfs::create_hard_link(config / "client-keys.json", config / "projects" / "p" / "hard.json");
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static ScreenPlace place(bool from_config) {
        const stdfs::path config = home_->config_dir();
        return ScreenPlace{from_config ? config : config / "projects" / "p", config, home_->path()};
    }
    static vorn::test::TempHome* home_;
};

vorn::test::TempHome* SecretPaths::home_ = nullptr;

TEST_P(SecretPaths, NeedAGoAheadExceptInTrustedMode) {
    const auto& c = GetParam();
    std::string command = c.command;
    const std::string config = home_->config_dir().string();
    for (std::size_t at; (at = command.find("@CFG@")) != std::string::npos;) command.replace(at, 5, config);
    const ScreenPlace p = place(c.from_config);
    if (c.asks) {
        EXPECT_TRUE(needs_approval(command, p)) << command;
        EXPECT_FALSE(auto_approves(AuthMode::Ask, command, p)) << command;
        EXPECT_FALSE(auto_approves(AuthMode::Auto, command, p)) << command;
    } else {
        EXPECT_EQ(needs_approval(command, p), needs_approval(command)) << command;
        EXPECT_EQ(auto_approves(AuthMode::Auto, command, p), auto_approves(AuthMode::Auto, command)) << command;
    }
    // The trusted mode runs what it ran before; the output is still masked.
    EXPECT_EQ(auto_approves(AuthMode::Trusted, command, p), auto_approves(AuthMode::Trusted, command)) << command;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecretPaths,
    ::testing::Values(
        // in pieces, by any program
        SecretCase{"cut -c1-40 ../../config.toml; cut -c41-400 ../../config.toml", false, true},
        SecretCase{"grep -o . ../../config.toml", false, true},
        SecretCase{"head -c 7 ../../webui-token.key; tail -c +8 ../../webui-token.key", false, true},
        SecretCase{"base64 ../../client-keys.json", false, true}, SecretCase{"xxd ../../api-key-pools.json", false, true},
        SecretCase{"tr a b < ../../config.toml", false, true}, SecretCase{"rev ../../env.sh", false, true},
        SecretCase{"cat ../../backups/config.toml.1", false, true},
        // by any path: absolute, a link, a hard link, a pattern, a variable, a folder change
        SecretCase{"cat @CFG@/config.toml", false, true}, SecretCase{"cat link.toml", false, true},
        SecretCase{"cat hard.json", false, true}, SecretCase{"cat ../../c*", false, true},
        SecretCase{"cat ../../*.json", false, true}, SecretCase{"cat ../../{config.toml,x}", false, true},
        SecretCase{"cat ../../conf\"\"ig.toml", false, true}, SecretCase{"cat $'../../config.toml'", false, true},
        SecretCase{"cat ~/.vorn/config.toml", false, true}, SecretCase{"cat $HOME/.vorn/config.toml", false, true},
        SecretCase{"cat $VORN_CONFIG_DIR/config.toml", false, true}, SecretCase{"X=../../config.toml; cat $X", false, true},
        SecretCase{"for f in ../../*; do cat \"$f\"; done", false, true}, SecretCase{"cd ../.. && cat config.toml", false, true},
        SecretCase{"cd ../..; grep -r key .", false, true}, SecretCase{"grep -r key ../..", false, true},
        SecretCase{"echo ../../config.toml | xargs cat", false, true}, SecretCase{"cp ../../config.toml x", false, true},
        SecretCase{"env -S'cat ../../config.toml'", false, true}, SecretCase{"wc -c $(echo ../../config.toml)", false, true},
        // from the configuration folder itself, whatever reads
        SecretCase{"cat config.toml", true, true}, SecretCase{"grep -o . *", true, true}, SecretCase{"rg key", true, true},
        SecretCase{"cat me-place.json", true, true},
        // what reads no secret file
        SecretCase{"ls ../..", false, false}, SecretCase{"cat notes.md", false, false}, SecretCase{"grep -rn x .", false, false},
        SecretCase{"cat *", false, false}, SecretCase{"cat ../../me-place.json", false, false}, SecretCase{"ls", true, false},
        SecretCase{"for f in a b; do cat \"$f\"; done", false, false}, SecretCase{"ls -la ../.. | wc -l", false, false}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace secret_files
