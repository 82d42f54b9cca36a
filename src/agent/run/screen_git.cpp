// The screen's git: the subcommands that only read, those the "auto" mode runs, and those held.

#include <algorithm>
#include <array>

#include "agent/run/screen.hpp"
#include "agent/run/screen_judge.hpp"
#include "core/text/text.hpp"

namespace vorn::agent::screening {

using core::text::ascii_lower;

namespace {

// For branch and remote this entry is only a starting point: git() replaces the answer with that
// of git_branch_lists or git_remote_reads.
constexpr std::array<std::string_view, 7> read_only_git{"log", "diff", "show", "status", "branch", "remote",
                                                        "rev-parse"};

// Looked up before the list of known commands, so these are held although git_commands names them
// too.
constexpr std::array<std::string_view, 5> destructive_git{"push", "reset", "clean", "restore", "checkout"};

// git's own commands; any other word there may be an alias, which can run anything.
constexpr std::array<std::string_view, 66> git_commands{
    "add", "am", "annotate", "apply", "archive", "bisect", "blame", "branch", "bundle", "cat-file", "check-ignore",
    "checkout", "cherry", "cherry-pick", "clean", "clone", "commit", "config", "count-objects", "describe", "diff",
    "difftool", "fetch", "filter-branch", "for-each-ref", "format-patch", "fsck", "gc", "grep", "hash-object", "help",
    "init", "log", "ls-files", "ls-remote", "ls-tree", "merge", "merge-base", "mergetool", "mv", "name-rev", "notes",
    "prune", "pull", "push", "range-diff", "rebase", "reflog", "remote", "reset", "restore", "revert", "rev-list",
    "rev-parse", "rm", "shortlog", "show", "show-ref", "stash", "status", "submodule", "switch", "symbolic-ref", "tag",
    "version", "worktree"};

// git branch only lists with these options; a name is a pattern only after --list / -l.
bool git_branch_lists(const std::vector<std::string_view>& tokens, std::size_t sub) {
    // Both flags are gathered over all the words before the answer, so an operand may stand before
    // or after --list.
    bool list = false;
    bool operand = false;
    for (std::size_t i = sub + 1; i < tokens.size(); ++i) {
        std::string t = ascii_lower(tokens[i]);
        if (t == "--list") {
            list = true;
        } else if (t == "--all" || t == "--remotes" || t == "--verbose" || t == "--show-current" ||
                   t == "--no-color") {
        } else if (is_short_cluster(t)) {
            // A cluster is read letter by letter: "-avl" passes and turns listing on. The word was
            // lower-cased, so -D is refused here just as -d is.
            for (char c : std::string_view(t).substr(1)) {
                if (c == 'l') list = true;
                else if (c != 'a' && c != 'r' && c != 'v') return false;
            }
        } else if (starts_with_dash(t)) {
            return false;
        } else {
            operand = true;
        }
    }
    // "git branch" and "git branch --list fix*" only list, while "git branch topic" has an operand
    // without --list and would create a branch.
    return !operand || list;
}

// git remote only reads bare, with -v, or as show / get-url.
bool git_remote_reads(const std::vector<std::string_view>& tokens, std::size_t sub) {
    std::size_t i = sub + 1;
    while (i < tokens.size() && (tokens[i] == "-v" || tokens[i] == "--verbose")) ++i;
    // Nothing after the verbose flags means a plain listing. Any other word must be one of the two
    // reading forms, so "git remote -v update" is not a read.
    if (i == tokens.size()) return true;
    std::string t = ascii_lower(tokens[i]);
    return t == "show" || t == "get-url";
}

// The Part-style subcommand: the first word after "git" that does not begin with "-".
std::optional<std::size_t> first_git_operand(const std::vector<std::string_view>& tokens, std::size_t git) {
    // "git" is the index of the program word, so a search can begin in the middle of a segment.
    // Only options after it, or nothing at all, give nullopt.
    for (std::size_t i = git + 1; i < tokens.size(); ++i)
        if (!starts_with_dash(tokens[i])) return i;
    return std::nullopt;
}

}  // namespace

// Judges the arguments of one git call. It decides whether the call has a reading form, walks past
// git's own options to the subcommand, holds what can run other programs, and leaves the remaining
// writes to git_write.
Verdict Judge::git(Words args, bool unknown_args) {
    // With arguments that cannot be known, even the subcommand is uncertain.
    if (unknown_args) return Verdict::Hold;
    // "git" takes index 0 so that the helpers shared with git_subcommand see the same layout. The
    // tokens are views into the argument words and own nothing.
    std::vector<std::string_view> tokens{"git"};
    for (const auto& a : args) tokens.push_back(a.text);
    // Read-only as the rule has it: the first word not beginning with "-" is the subcommand.
    bool reads = false;
    if (auto sub = first_git_operand(tokens, 0)) {
        const std::string s = ascii_lower(tokens[*sub]);
        reads = in(read_only_git, s);
        if (s == "branch") reads = git_branch_lists(tokens, *sub);
        if (s == "remote") reads = git_remote_reads(tokens, *sub);
    }
    // log, diff and show write a file with --output. The short prefix also catches abbreviations
    // such as --outp.
    for (const auto& t : tokens)
        if (ascii_lower(t).starts_with("--out")) reads = false;
    // What it runs: past git's own options.
    std::size_t i = 1;
    while (i < tokens.size()) {
        const std::string t = ascii_lower(tokens[i]);
        static constexpr std::array<std::string_view, 5> valued{"--git-dir", "--work-tree", "--namespace",
                                                                "--super-prefix", "--attr-source"};
        static constexpr std::array<std::string_view, 18> flags{
            "-p", "--paginate", "-P", "--no-pager", "--bare", "--no-replace-objects", "--literal-pathspecs",
            "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--html-path",
            "--man-path", "--info-path", "--version", "--help", "-h", "--no-advice"};
        // Compared in its written case and before the lower-cased test for "-c", which would
        // otherwise hold it. The folder is skipped with it; a missing folder takes i past the end,
        // which the check after the loop allows for.
        if (tokens[i] == "-C") {
            i += 2;
            continue;
        }
        // "-c name=value" sets configuration for this one run, and configuration can name
        // programs, a pager for instance. --exec-path= changes where git finds its own programs.
        if (t.starts_with("-c") || t.starts_with("--config-env") || t.starts_with("--exec-path=")) return Verdict::Hold;
        if (in(valued, t)) {
            i += 2;
            continue;
        }
        // The same options with the value joined on, as in --git-dir=x, take up one word and not
        // two.
        if (t.find('=') != std::string::npos && in(valued, std::string_view(t).substr(0, t.find('=')))) {
            ++i;
            continue;
        }
        // Matched in the written case, since -p and -P are different options. --exec-path without
        // a value only prints the path.
        if (in(flags, tokens[i]) || t == "--exec-path") {
            ++i;
            continue;
        }
        // An option not known here might take the next word as its value, so the place of the
        // subcommand would be a guess.
        if (starts_with_dash(t)) return Verdict::Hold;
        break;
    }
    // Options alone: "git --version" has no subcommand to count as reading, so it is a write,
    // which asks in the Ask mode and runs in the Auto mode.
    if (i >= tokens.size()) return reads ? Verdict::Read : Verdict::Write;
    const std::string sub = ascii_lower(tokens[i]);
    if (in(destructive_git, sub) || !in(git_commands, sub)) return Verdict::Hold;
    // Looks only at the words after the subcommand.
    auto has = [&](auto pred) { return std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end(), pred); };
    // Subcommands that run a command of their own.
    if (sub == "filter-branch" || sub == "difftool" || sub == "mergetool") return Verdict::Hold;
    // The rebase test also finds the letter inside a cluster, so "git rebase -ix cmd" is held like
    // "git rebase -x cmd".
    if ((sub == "submodule" && has([](std::string_view t) { return t == "foreach"; })) ||
        (sub == "bisect" && has([](std::string_view t) { return t == "run"; })) ||
        (sub == "rebase" && has([](std::string_view t) { return t == "-x" || t.starts_with("--exec") || (is_short_cluster(t) && contains(t, "x")); })))
        return Verdict::Hold;
    if (reads) return Verdict::Read;
    return git_write(sub, tokens, i);
}

// The git subcommands that the "auto" mode runs: those that add to the repository or the
// project. Deleting or discarding ones, and every write to the repository's configuration
// (which can name programs that later reads would run), are held.
Verdict Judge::git_write(const std::string& sub, const std::vector<std::string_view>& tokens, std::size_t i) {
    // The words after the subcommand, in their written case, because git gives -c and -C or -d and
    // -D different meanings.
    std::vector<std::string> rest;
    for (std::size_t k = i + 1; k < tokens.size(); ++k) rest.push_back(std::string(tokens[k]));
    // Matches a word that equals an option, or a long option with its value joined on: "--track"
    // matches --track=direct but not --tracker.
    auto any = [&](std::initializer_list<std::string_view> options) {
        return std::any_of(rest.begin(), rest.end(), [&](const std::string& t) {
            return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
                return t == o || (o.starts_with("--") && t.starts_with(std::string(o) + "="));
            });
        });
    };
    // The search starts at 1 to pass the dash, so "-vd" is found by its d at index 2.
    auto short_letter = [&](std::string_view letters) {
        return std::any_of(rest.begin(), rest.end(), [&](const std::string& t) {
            return is_short_cluster(t) && t.find_first_of(letters, 1) != std::string::npos;
        });
    };
    // Branch and remote are left out because their writes differ: branch is judged just below, and
    // remote falls through to the Hold at the end.
    if (in(read_only_git, sub) && sub != "branch" && sub != "remote") return Verdict::Write;  // --output
    if (sub == "branch") {
        // These delete, rename, copy or force a branch, or change its upstream settings. Plain
        // creation, as in "git branch topic", stays a write.
        if (short_letter("dDmMcCfu") ||
            any({"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--unset-upstream",
                 "--edit-description", "--track", "--set-upstream"}))
            return Verdict::Hold;
        return Verdict::Write;
    }
    if (sub == "add" || sub == "commit" || sub == "mv" || sub == "init" || sub == "merge" ||
        sub == "cherry-pick" || sub == "revert" || sub == "apply" || sub == "notes")
        return Verdict::Write;
    if (sub == "stash") {
        // The empty test protects front() for a bare "git stash", which is a write like push and
        // pop.
        if (!rest.empty() && (rest.front() == "drop" || rest.front() == "clear")) return Verdict::Hold;
        return Verdict::Write;
    }
    if (sub == "tag") return short_letter("d") || any({"--delete"}) ? Verdict::Hold : Verdict::Write;
    // The case matters: -c creates a branch and stays a write, while -C can reset an existing one
    // and is held.
    if (sub == "switch")
        return short_letter("fC") || any({"--force", "--discard-changes", "--force-create"}) ? Verdict::Hold
                                                                                              : Verdict::Write;
    if (sub == "config") {
        // Reading the configuration changes nothing; setting it is held.
        bool reading = !rest.empty();
        // Every option must be on the reading list, and one unknown option settles it: "git config
        // --list --unset x" is held. Words without a dash are passed over here.
        for (const auto& t : rest) {
            if (!starts_with_dash(t)) continue;
            reading = reading && (t == "--get" || t == "--get-all" || t == "--get-regexp" || t == "--list" ||
                                  t == "-l" || t == "--show-origin" || t == "--show-scope" ||
                                  t == "--name-only" || t == "--null" || t == "-z" || t == "--local" ||
                                  t == "--global" || t == "--includes");
        }
        // Harmless options are not enough without one that lists or gets: "git config --global
        // user.name x" keeps reading true but is held here, while "git config --get user.name" is
        // a read.
        const bool lists = any({"--list", "-l", "--get", "--get-all", "--get-regexp"});
        return reading && lists ? Verdict::Read : Verdict::Hold;
    }
    // Any known subcommand not named above ends here, including fetch, pull, rm and gc, and also
    // ones like blame. A new entry in git_commands is therefore held until it gets a rule of its
    // own.
    return Verdict::Hold;
}

}  // namespace vorn::agent::screening

namespace vorn::agent {

using namespace screening;
using core::text::ascii_lower;

// Finds git by base name at any place in the segment's first command, so "sudo /usr/bin/git push"
// gives "push". There is no answer when git is absent or only options follow it.
std::optional<std::string> git_subcommand(std::string_view segment) {
    const auto words = segment_words(segment);
    // The tokens are views into words, which must stay alive until the result is copied out by
    // ascii_lower.
    std::vector<std::string_view> tokens(words.begin(), words.end());
    std::size_t i = 0;
    while (i < tokens.size() && ascii_lower(base_name(tokens[i])) != "git") ++i;
    if (i == tokens.size()) return std::nullopt;
    auto sub = first_git_operand(tokens, i);
    if (!sub) return std::nullopt;
    return ascii_lower(tokens[*sub]);
}

}  // namespace vorn::agent
