#include "agent/run/screen.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "agent/run/known_programs.hpp"
#include "agent/run/secret_paths.hpp"
#include "agent/run/sed_script.hpp"
#include "agent/run/shell_words.hpp"
#include "core/text/text.hpp"

namespace vorn::agent {

namespace {

using core::text::ascii_lower;
using Words = std::span<const ShellWord>;

constexpr std::array<std::string_view, 11> dangerous_patterns{
    "rm -rf /", "rm -fr /", "rm -r /", "rm -rf /*", "mkfs", "dd if=", ":(){", "fork bomb",
    "diskutil erase", "format c:", "rd /s /q c:\\"};

// Programs that only read, whatever their arguments. Launchers (open, xdg-open, invoke-item,
// cmd … start) and awk, whose program text can run commands or write files, are not among them.
constexpr std::array<std::string_view, 39> read_only_programs{
    "ls",      "pwd",     "cat",      "head",     "tail",     "wc",  "stat", "file",  "which", "whereis",
    "echo",    "printf",  "date",     "uname",    "whoami",   "id",  "printenv", "grep", "rg", "cut",
    "uniq",    "diff",    "true",     "false",    "dirname",  "basename", "realpath", "readlink", "du", "df",
    "ps",      "tree",    "nl",       "type",     "cd",       "pushd", "popd", "test", "["};

constexpr std::array<std::string_view, 7> read_only_git{"log", "diff", "show", "status", "branch", "remote",
                                                        "rev-parse"};

constexpr std::array<std::string_view, 15> destructive_programs{
    "rm", "rd", "del", "kill", "rmdir", "chmod", "chown", "chgrp", "pkill", "reboot", "scutil", "killall",
    "shutdown", "defaults", "launchctl"};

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

constexpr std::array<std::string_view, 6> protected_fragments{"/system", "/library/", "/etc/", "/usr/",
                                                              "\\windows\\", "c:\\windows"};

// The wrapper programs of the program-name rule.
constexpr std::array<std::string_view, 7> wrappers{"env", "time", "nice", "nohup", "stdbuf", "command", "timeout"};

// Shells, and builtins that run a text or a file as commands.
constexpr std::array<std::string_view, 19> shells{"sh",   "bash", "dash",   "zsh",    "ksh",  "mksh", "ash",
                                                  "fish", "csh",  "tcsh",   "busybox", "eval", "exec", "source",
                                                  ".",    "coproc", "su",   "script", "expect"};

// Programs that run a command given to them in forms not read here.
constexpr std::array<std::string_view, 14> other_runners{"watch",  "setsid", "flock",    "ionice", "chrt",
                                                         "taskset", "strace", "ltrace",  "chroot", "runuser",
                                                         "unshare", "nsenter", "parallel", "unbuffer"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool is_short_cluster(std::string_view t) { return t.size() >= 2 && t[0] == '-' && t[1] != '-'; }
bool is_plain(const ShellWord& w) { return !w.quoted && !w.dynamic; }

std::string base_name(std::string_view text) {
    std::size_t slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// NAME=…, NAME+=… or NAME[…]=… as written, the name itself unquoted.
bool is_assignment_word(const ShellWord& w) {
    std::string_view r = w.raw;
    if (r.empty() || !(std::isalpha(static_cast<unsigned char>(r[0])) || r[0] == '_')) return false;
    std::size_t i = 1;
    while (i < r.size() && (std::isalnum(static_cast<unsigned char>(r[i])) || r[i] == '_')) ++i;
    if (i < r.size() && r[i] == '[') {
        std::size_t close = r.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close + 1;
    }
    if (i < r.size() && r[i] == '+') ++i;
    return i < r.size() && r[i] == '=';
}

bool starts_with_dash(std::string_view t) { return !t.empty() && t.front() == '-'; }

// uniq IN OUT writes OUT: more than one operand (option values skipped).
bool uniq_has_output(const std::vector<std::string_view>& tokens, std::size_t first) {
    std::size_t operands = 0;
    bool end_of_options = false;
    for (std::size_t i = first; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        if (end_of_options || t == "-" || !starts_with_dash(t)) {
            ++operands;
            continue;
        }
        if (t == "--") {
            end_of_options = true;
            continue;
        }
        // Options whose value is the next word: -f N, -s N, -w N and their long forms.
        if (t == "-f" || t == "-s" || t == "-w" || t == "--skip-fields" || t == "--skip-chars" ||
            t == "--check-chars")
            ++i;
    }
    return operands >= 2;
}

// git branch only lists with these options; a name is a pattern only after --list / -l.
bool git_branch_lists(const std::vector<std::string_view>& tokens, std::size_t sub) {
    bool list = false;
    bool operand = false;
    for (std::size_t i = sub + 1; i < tokens.size(); ++i) {
        std::string t = ascii_lower(tokens[i]);
        if (t == "--list") {
            list = true;
        } else if (t == "--all" || t == "--remotes" || t == "--verbose" || t == "--show-current" ||
                   t == "--no-color") {
        } else if (is_short_cluster(t)) {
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
    return !operand || list;
}

// git remote only reads bare, with -v, or as show / get-url.
bool git_remote_reads(const std::vector<std::string_view>& tokens, std::size_t sub) {
    std::size_t i = sub + 1;
    while (i < tokens.size() && (tokens[i] == "-v" || tokens[i] == "--verbose")) ++i;
    if (i == tokens.size()) return true;
    std::string t = ascii_lower(tokens[i]);
    return t == "show" || t == "get-url";
}

// The Part-style subcommand: the first word after "git" that does not begin with "-".
std::optional<std::size_t> first_git_operand(const std::vector<std::string_view>& tokens, std::size_t git) {
    for (std::size_t i = git + 1; i < tokens.size(); ++i)
        if (!starts_with_dash(tokens[i])) return i;
    return std::nullopt;
}

// The value of an option: after "=" in the same word, else the next word (index moved to it).
std::optional<ShellWord> option_value(Words args, std::size_t& i, std::string_view attached) {
    if (!attached.empty()) return ShellWord{std::string(attached), std::string(attached), false, args[i].dynamic, std::string(attached)};
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

// What a wrapper's option word asks of the walk through its options.
enum class Step {
    Next,     // an option: go on
    Last,     // an option after which only the command follows
    Operand,  // not an option: the command begins here
    Hold,     // not understood
};

// Walks a wrapper's options: `each(i)` is called with the index of each word (it may move the
// index past a value it takes), up to "--". The index where the command begins, or none when a
// word is not written plainly or `each` gives up.
template <class Each>
std::optional<std::size_t> walk_options(Words args, Each&& each) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].dynamic) return std::nullopt;
        if (args[i].text == "--") return i + 1;
        switch (each(i)) {
            case Step::Next: break;
            case Step::Last: return i + 1;
            case Step::Operand: return i;
            case Step::Hold: return std::nullopt;
        }
    }
    return args.size();
}

// A long option "--name" or "--name=value".
struct LongOption {
    std::string_view name;
    std::string_view attached;  // after "=" (empty without one)
    bool has_value = false;     // an "=" was written
};

LongOption long_option(std::string_view t) {
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return {t, {}, false};
    return {t.substr(0, eq), t.substr(eq + 1), true};
}

// The option of a cluster of short options ("-abc", "-uNAME") that took a value; letter '\0'
// when none did.
struct ShortOption {
    char letter = '\0';
    ShellWord value;
};

// Letters of `flags` take nothing; the first letter of `valued` takes the rest of the word or,
// when that is empty, the next word (the index moves to it). None for any other letter or a
// missing value.
std::optional<ShortOption> short_cluster(Words args, std::size_t& i, std::string_view flags, std::string_view valued) {
    const std::string_view t = args[i].text;
    for (std::size_t j = 1; j < t.size(); ++j) {
        const char c = t[j];
        if (flags.find(c) != std::string_view::npos) continue;
        if (valued.find(c) == std::string_view::npos) return std::nullopt;
        auto v = option_value(args, i, t.substr(j + 1));
        if (!v) return std::nullopt;
        return ShortOption{c, std::move(*v)};
    }
    return ShortOption{};
}

enum class Verdict { Read = 0, Write = 1, Hold = 2 };

Verdict worst(Verdict a, Verdict b) { return std::max(a, b); }

constexpr int max_depth = 12;

// A disk or partition device (not /dev/null, /dev/zero, a terminal, …).
bool is_disk_device(std::string_view t) {
    static constexpr std::array<std::string_view, 9> disks{"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme",
                                                           "/dev/mmcblk", "/dev/disk", "/dev/mapper", "/dev/md"};
    return std::any_of(disks.begin(), disks.end(), [&](std::string_view d) { return t.starts_with(d); });
}

// A word naming what the system or the user cannot lose: "/", the home folder (by "~" or
// $HOME), a folder just below "/", a user's folder in /home, or a disk.
bool is_vital_path(const ShellWord& w) {
    std::string raw;
    for (char c : w.raw)
        if (c != '"') raw += c;
    auto only_contents = [](std::string_view rest) {
        return rest.empty() || rest == "/" || rest == "/*" || rest == "/." || rest == "/.*";
    };
    if (raw.starts_with("${HOME}")) return only_contents(std::string_view(raw).substr(7));
    if (raw.starts_with("$HOME")) return only_contents(std::string_view(raw).substr(5));
    if (!w.raw.empty() && w.raw.front() == '~') {
        std::string_view rest = w.raw;
        const std::size_t slash = rest.find('/');
        return only_contents(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    }
    std::string t = w.text;
    if (is_disk_device(t)) return true;
    if (t.empty() || t.front() != '/') return false;
    for (;;) {
        if (t.ends_with("/*")) t.resize(t.size() - 2);
        else if (t.ends_with("/.")) t.resize(t.size() - 2);
        else if (t.size() > 1 && t.ends_with("/")) t.pop_back();
        else break;
    }
    if (t.empty() || t == "/") return true;
    const std::size_t parts = static_cast<std::size_t>(std::count(t.begin(), t.end(), '/'));
    return parts == 1 || (parts == 2 && t.starts_with("/home/"));
}

// A command that deletes, wipes, empties, moves or takes the rights of a vital path, or formats
// a disk, with its options in any order and behind any wrapper.
bool destroys_system(const ShellCommand& c) {
    static constexpr std::array<std::string_view, 10> formatters{"mke2fs", "mkswap", "wipefs", "blkdiscard", "fdisk",
                                                                 "sfdisk", "parted", "sgdisk", "mkntfs", "mkdosfs"};
    static constexpr std::array<std::string_view, 12> destroyers{"rm", "rmdir", "shred", "chmod", "chown", "chgrp",
                                                                 "mv", "truncate", "cp", "unlink", "srm", "find"};
    for (const auto& r : c.redirections)
        if (r.writes && is_disk_device(r.target.text)) return true;
    bool destroyer = false, find = false, find_acts = false;
    for (const auto& w : c.words) {
        const std::string name = ascii_lower(base_name(w.text));
        if (in(formatters, name) || name.starts_with("mkfs")) return true;
        const std::string t = ascii_lower(w.text);
        if ((t.starts_with("of=") || t.starts_with("if=")) && is_disk_device(std::string_view(w.text).substr(3)) &&
            t.starts_with("of="))
            return true;
        if (destroyer && is_vital_path(w) && (!find || find_acts)) return true;
        if (in(destroyers, name) && !destroyer) {
            destroyer = true;
            find = name == "find";
        }
        if (find && (t == "-delete" || t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir")) find_acts = true;
    }
    // find's action may come after the path.
    if (find && find_acts) {
        bool seen = false;
        for (const auto& w : c.words) {
            if (seen && is_vital_path(w)) return true;
            if (ascii_lower(base_name(w.text)) == "find") seen = true;
        }
    }
    return false;
}

// Judges a command text: what its commands would do, looked at through every program that runs
// another. Hold: the command changes things in a way that even the "auto" mode does not let
// run unasked (a destructive program, a nested shell, inline code, a program name that is not
// written plainly, anything not read here).
class Judge {
public:
    bool dangerous = false;    // a dangerous pattern in the words as bash reads them
    bool unsure = false;       // a form the reader does not read: asked in every mode
    std::string plain_texts;   // the words of every command, as bash reads them, for the path check

    Judge() = default;
    explicit Judge(const SecretFiles* secrets) : secrets_(secrets) {
        if (secrets_) bases_.push_back(secrets_->place().work_dir);
    }

    bool reads_secret = false;  // a command can read a secret file of the configuration folder

    Verdict script(std::string_view text, int depth) {
        if (depth > max_depth) return Verdict::Hold;
        const ShellScript sh = read_shell(text);
        if (secrets_) look_for_secrets(sh);
        if (depth == 0) without_comments = sh.without_comments;
        if (!sh.complete) unsure = true;
        if (sh.fork_bomb) dangerous = true;
        for (const auto& f : sh.functions) functions_.push_back(f);
        Verdict v = sh.complete ? Verdict::Read : Verdict::Hold;
        const std::string& t = sh.without_comments;
        // A quoted text can reach another shell: these count wherever they stand.
        if (contains(t, "$(") || contains(t, "`") || contains(t, "<(") || contains(t, ">(") || sh.parameter_braces)
            v = worst(v, Verdict::Write);
        for (const auto& command : sh.commands) {
            std::string joined;
            for (const auto& w : command.words) {
                if (!joined.empty()) joined += ' ';
                joined += w.text;
            }
            if (is_dangerous_command(joined) || destroys_system(command)) dangerous = true;
            plain_texts += joined;
            plain_texts += '\n';
            for (const auto& r : command.redirections) {
                if (r.writes) v = worst(v, Verdict::Write);
                plain_texts += r.target.text;
                plain_texts += '\n';
            }
            Verdict cv = command.runs ? this->command(command.words, false, 0, depth) : Verdict::Read;
            // Git's control files and the shell's startup files name programs that later commands
            // run: writing them is held.
            if (cv != Verdict::Read)
                for (const auto& w : command.words)
                    if (names_code_bearing_file(w.text)) cv = Verdict::Hold;
            for (const auto& r : command.redirections)
                if (r.writes && names_code_bearing_file(r.target.text)) cv = Verdict::Hold;
            v = worst(v, cv);
        }
        for (const auto& body : sh.substitutions) v = worst(v, worst(Verdict::Write, script(body, depth + 1)));
        return v;
    }

    std::string without_comments;

private:
    std::vector<std::string> functions_;  // defined in the text: their bodies are judged where they stand
    const SecretFiles* secrets_ = nullptr;
    std::vector<std::filesystem::path> bases_;  // the folders its commands may run in (cd included)
    std::vector<std::string> assigned_;         // variables the command sets itself

    static std::optional<std::string> plain_program(const ShellCommand& c) {
        for (const auto& w : c.words) {
            if (is_assignment_word(w)) continue;
            if (!is_plain(w)) return std::nullopt;
            return ascii_lower(base_name(w.text));
        }
        return std::nullopt;
    }

    // Programs that show names, sizes or nothing of a file's content.
    static bool shows_no_content(const ShellCommand& c) {
        static constexpr std::array<std::string_view, 27> names{
            "ls", "cd", "pushd", "popd", "pwd", "stat", "du", "df", "tree", "realpath", "readlink", "dirname",
            "basename", "which", "whereis", "type", "echo", "printf", "true", "false", "test", "[", "mkdir", "date",
            "uname", "whoami", "id"};
        if (c.words.empty()) return c.redirections.empty();
        const auto p = plain_program(c);
        return p && in(names, *p);
    }

    void look_for_secrets(const ShellScript& sh) {
        for (const auto& c : sh.commands) {
            if (!c.runs && !c.words.empty()) assigned_.push_back(c.words.front().text);  // for NAME in …
            for (const auto& w : c.words)
                if (is_assignment_word(w)) assigned_.push_back(w.raw.substr(0, w.raw.find_first_of("+[=")));
            static constexpr std::array<std::string_view, 9> setters{"read", "local", "declare", "export", "typeset",
                                                                     "readonly", "mapfile", "readarray", "let"};
            if (const auto p = plain_program(c); p && in(setters, *p))
                for (const auto& w : c.words)
                    if (!starts_with_dash(w.text)) assigned_.push_back(w.text.substr(0, w.text.find('=')));
        }
        for (const auto& c : sh.commands) {
            const bool no_content = shows_no_content(c);
            auto look = [&](const ShellWord& w) {
                for (const auto& base : bases_) {
                    if (secrets_->can_name_secret(w, base, assigned_)) reads_secret = true;
                    if (!no_content && !w.dynamic && !w.text.empty() && secrets_->holds_secrets(secrets_->resolve(base, w.text)))
                        reads_secret = true;
                }
            };
            for (const auto& w : c.words) look(w);
            for (const auto& r : c.redirections) look(r.target);
            if (c.runs && !no_content)
                for (const auto& base : bases_)
                    if (secrets_->holds_secrets(base)) reads_secret = true;
            // cd and pushd move the later commands.
            const auto p = plain_program(c);
            if (c.runs && p && (*p == "cd" || *p == "pushd")) {
                const ShellWord* target = nullptr;
                for (std::size_t k = 1; k < c.words.size(); ++k)
                    if (!starts_with_dash(c.words[k].text)) {
                        target = &c.words[k];
                        break;
                    }
                if (!target || (target->raw == "~" && !target->quoted)) {
                    bases_.push_back(secrets_->place().home);
                } else if (target->dynamic || target->raw.starts_with("~") || target->text == "-") {
                    reads_secret = true;  // somewhere not known here
                } else {
                    const auto from = bases_;
                    for (const auto& base : from) bases_.push_back(secrets_->resolve(base, target->text));
                }
            }
        }
    }

    // A simple command: reserved words and assignments, then its program.
    Verdict command(Words w, bool unknown_tail, int wrapped, int depth) {
        std::size_t k = 0;
        Verdict base = Verdict::Read;
        const std::size_t first = k;
        while (k < w.size() && is_assignment_word(w[k])) ++k;
        for (std::size_t a = first; a < k; ++a) {
            // LD_PRELOAD, PAGER, GIT_EXTERNAL_DIFF, PATH, … make a program run code of the project.
            base = worst(base, harmless_assignment(w[a].raw, k < w.size()) ? Verdict::Write : Verdict::Hold);
        }
        if (k == w.size()) return base;
        return worst(base, program(w.subspan(k), unknown_tail, wrapped, depth));
    }

    // The program `name` given as a value (sort's compressor, rg's preprocessor), with
    // arguments not known here.
    Verdict named_program(const ShellWord& value, int wrapped, int depth) {
        if (value.dynamic) return Verdict::Hold;
        ShellWord word{value.text, value.text, false, false, value.text};
        std::array<ShellWord, 1> one{word};
        return program(one, true, wrapped, depth);
    }

    Verdict program(Words w, bool unknown_tail, int wrapped, int depth) {
        if (wrapped > max_depth) return Verdict::Hold;
        const ShellWord& p = w.front();
        if (!p.dynamic && p.text.empty()) return Verdict::Read;  // no such command: nothing runs
        // A program name is trusted only as written plainly.
        if (p.quoted || p.dynamic) return Verdict::Hold;
        const std::string name = ascii_lower(base_name(p.text));
        const Words args = w.subspan(1);
        // A function of this text: its body is judged where it is defined.
        if (!contains(p.text, "/") && std::find(functions_.begin(), functions_.end(), p.text) != functions_.end())
            return Verdict::Read;
        // git by its path would run without the guard that reads need.
        if (name == "git" && contains(p.text, "/")) return Verdict::Hold;
        const bool unknown_args =
            unknown_tail || std::any_of(args.begin(), args.end(), [](const ShellWord& a) { return a.dynamic; });
        // Past four wrappers the command is not taken as read-only, whatever it runs.
        const Verdict floor = in(wrappers, name) && wrapped >= 4 ? Verdict::Write : Verdict::Read;

        if (in(shells, name) || in(other_runners, name)) return Verdict::Hold;
        if (in(destructive_programs, name)) return Verdict::Hold;
        // An interpreter runs code the screen does not read: inline, on standard input or in a file.
        if (is_interpreter(name)) return Verdict::Hold;
        if (name == "env") return worst(floor, env(args, unknown_tail, wrapped, depth));
        if (name == "time") return worst(floor, time(args, unknown_tail, wrapped, depth));
        if (name == "nice") return worst(floor, nice(args, unknown_tail, wrapped, depth));
        if (name == "nohup") return worst(floor, nohup(args, unknown_tail, wrapped, depth));
        if (name == "timeout") return worst(floor, timeout(args, unknown_tail, wrapped, depth));
        if (name == "stdbuf") return worst(floor, stdbuf(args, unknown_tail, wrapped, depth));
        if (name == "command") return worst(floor, command_builtin(args, unknown_tail, wrapped, depth));
        if (name == "builtin") return args.empty() ? Verdict::Read : program(args, unknown_tail, wrapped + 1, depth);
        if (name == "sudo" || name == "doas") return privileged(name, args, unknown_tail, wrapped, depth);
        if (name == "xargs") return xargs(args, wrapped, depth);
        if (name == "find") return find(args, unknown_args, wrapped, depth);
        if (name == "sort") return sort(args, unknown_args, wrapped, depth);
        if (name == "sed") return sed(args, unknown_args, depth);
        if (name == "git") return git(args, unknown_args);
        if (name == "rg") return rg(args, unknown_args, wrapped, depth);
        if (name == "alias" || name == "trap") return code_arguments(name, args, depth);
        if (name == "uniq" || name == "tree" || name == "file") {
            if (unknown_args) return Verdict::Write;
            std::string segment = name;
            for (const auto& a : args) segment += " " + a.text;
            return segment_writes_files(name, segment) ? Verdict::Write : Verdict::Read;
        }
        std::vector<std::string> texts;
        for (const auto& a : args) texts.push_back(a.text);
        if (in(read_only_programs, name)) {
            if (unknown_args && (name == "date" || name == "printf")) return Verdict::Hold;
            return read_only_program_changes(name, texts) ? Verdict::Hold : Verdict::Read;
        }
        if (name == "open" || name == "xdg-open") return opens_a_file(args) ? Verdict::Write : Verdict::Hold;
        switch (file_writer_use(name, texts)) {
            case WriterUse::Known: return unknown_args ? Verdict::Hold : Verdict::Write;
            case WriterUse::Unknown: return Verdict::Hold;
            case WriterUse::NotWriter: break;
        }
        // Anything else is not known here: the "auto" mode does not run it unasked.
        return Verdict::Hold;
    }

    // open / xdg-open of one page, picture or text file of the project.
    static bool opens_a_file(Words args) {
        if (args.size() != 1 || args[0].dynamic) return false;
        const std::string t = ascii_lower(args[0].text);
        if (contains(t, ":") || starts_with_dash(t)) return false;
        static constexpr std::array<std::string_view, 12> kinds{".html", ".htm", ".svg", ".png", ".jpg", ".jpeg",
                                                                ".gif", ".webp", ".txt", ".md", ".pdf", ".csv"};
        return std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return t.ends_with(k); });
    }

    // An assignment that changes how no program runs: locale, time zone, colours, or (without a
    // program after it) a variable of no meaning to bash.
    static bool harmless_assignment(std::string_view raw, bool before_program) {
        const std::string name(raw.substr(0, raw.find_first_of("+[=")));
        static constexpr std::array<std::string_view, 8> locale{"LANG", "LANGUAGE", "TZ", "NO_COLOR", "COLUMNS",
                                                                "LINES", "CLICOLOR", "FORCE_COLOR"};
        if (in(locale, name) || name.starts_with("LC_")) return true;
        if (before_program) return false;
        static constexpr std::array<std::string_view, 16> special{
            "PATH", "IFS", "ENV", "BASH_ENV", "CDPATH", "GLOBIGNORE", "PROMPT_COMMAND", "PS4", "SHELLOPTS",
            "BASHOPTS", "HOME", "PAGER", "EDITOR", "VISUAL", "NODE_OPTIONS", "EXECIGNORE"};
        if (in(special, name)) return false;
        return !(name.starts_with("LD_") || name.starts_with("BASH") || name.starts_with("GIT_") ||
                 name.starts_with("PYTHON") || name.starts_with("PERL") || name.starts_with("RUBY"));
    }

    // ---- programs that run programs ----

    Verdict inner(Words rest, bool unknown_tail, int wrapped, int depth) {
        if (rest.empty()) return Verdict::Read;
        return command(rest, unknown_tail, wrapped + 1, depth);
    }

    Verdict env(Words args, bool unknown_tail, int wrapped, int depth) {
        Verdict own = Verdict::Read;
        std::optional<std::string> split;
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t == "-") return Step::Next;
            if (t.starts_with("--")) {
                const LongOption o = long_option(t);
                auto is = [&](std::string_view full) { return o.name.size() > 3 && full.starts_with(o.name); };
                if (is("--ignore-environment") || is("--null") || is("--debug") || is("--list-signal-handling") ||
                    is("--default-signal") || is("--ignore-signal") || is("--block-signal"))
                    return Step::Next;
                if (is("--unset") || is("--chdir")) return option_value(args, i, o.attached) ? Step::Next : Step::Hold;
                if (is("--split-string")) {
                    auto v = option_value(args, i, o.attached);
                    if (!v) return Step::Hold;
                    split = v->text;
                    return Step::Last;
                }
                return Step::Hold;
            }
            if (t.size() > 1 && t[0] == '-') {
                const auto o = short_cluster(args, i, "i0v", "uCS");
                if (!o) return Step::Hold;
                if (o->letter != 'S') return Step::Next;
                split = o->value.text;
                return Step::Last;
            }
            if (t.find('=') != std::string::npos && t.front() != '=') {
                own = worst(own, harmless_assignment(t, true) ? Verdict::Write : Verdict::Hold);  // an assignment
                return Step::Next;
            }
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        const Words rest = args.subspan(std::min(*end, args.size()));
        // An environment emptied or cut down loses the git guard.
        const bool trimmed = std::any_of(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(*end, args.size())),
                                         [](const ShellWord& a) { return a.text == "-" || (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.find_first_of("iu") != std::string::npos) || a.text.starts_with("--i") || a.text.starts_with("--u"); });
        if (trimmed && std::any_of(rest.begin(), rest.end(), [](const ShellWord& a) { return ascii_lower(base_name(a.text)) == "git"; }))
            return Verdict::Hold;
        if (!split) return worst(own, inner(rest, unknown_tail, wrapped, depth));
        // -S splits its text into words of its own (quotes, escapes and ${…} not read here).
        if (split->find_first_of("\\$'\"#`") != std::string::npos) return Verdict::Hold;
        std::vector<ShellWord> words;
        std::size_t p = 0;
        while (p < split->size()) {
            while (p < split->size() && std::string_view(" \t\n").find((*split)[p]) != std::string_view::npos) ++p;
            std::size_t b = p;
            while (p < split->size() && std::string_view(" \t\n").find((*split)[p]) == std::string_view::npos) ++p;
            if (p > b) words.push_back(ShellWord{split->substr(b, p - b), split->substr(b, p - b), false, false, split->substr(b, p - b)});
        }
        for (const auto& r : rest) words.push_back(r);
        // What it runs is read like env's own arguments (assignments and options may follow).
        return worst(own, env(words, unknown_tail, wrapped + 1, depth));
    }

    Verdict time(Words args, bool unknown_tail, int wrapped, int depth) {
        Verdict own = Verdict::Read;
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t.starts_with("--")) {
                const LongOption o = long_option(t);
                auto is = [&](std::string_view full) { return o.name.size() > 2 && full.starts_with(o.name); };
                if (is("--portability") || is("--verbose") || is("--quiet") || is("--append")) return Step::Next;
                if (is("--output") || is("--format")) {
                    if (is("--output")) own = Verdict::Write;
                    return option_value(args, i, o.attached) ? Step::Next : Step::Hold;
                }
                return Step::Hold;
            }
            if (t.size() > 1 && t[0] == '-') {
                const auto o = short_cluster(args, i, "pvqa", "of");
                if (!o) return Step::Hold;
                if (o->letter == 'o') own = Verdict::Write;
                return Step::Next;
            }
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        return worst(own, inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth));
    }

    Verdict nice(Words args, bool unknown_tail, int wrapped, int depth) {
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t == "-n" || t == "--adjustment") return option_value(args, i, {}) ? Step::Next : Step::Hold;
            if (t.starts_with("--adjustment=")) return Step::Next;
            if (t.size() > 1 && t[0] == '-') {
                std::string_view rest = std::string_view(t).substr(t[1] == 'n' ? 2 : 1);
                if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
                if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return Step::Hold;
                return Step::Next;
            }
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
    }

    Verdict nohup(Words args, bool unknown_tail, int wrapped, int depth) {
        std::size_t i = 0;
        if (i < args.size() && args[i].text == "--") ++i;
        if (i < args.size() && starts_with_dash(args[i].text)) return Verdict::Hold;
        return inner(args.subspan(i), unknown_tail, wrapped, depth);
    }

    Verdict timeout(Words args, bool unknown_tail, int wrapped, int depth) {
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t == "--preserve-status" || t == "--foreground" || t == "-v" || t == "--verbose") return Step::Next;
            if (t.starts_with("--signal=") || t.starts_with("--kill-after=")) return Step::Next;
            if (t == "--signal" || t == "--kill-after" || t == "-s" || t == "-k")
                return option_value(args, i, {}) ? Step::Next : Step::Hold;
            if (t.starts_with("-s") || t.starts_with("-k")) return Step::Next;
            if (starts_with_dash(t)) return Step::Hold;
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        const std::size_t i = *end;
        if (i >= args.size()) return Verdict::Read;  // no duration: nothing runs
        if (args[i].dynamic) return Verdict::Hold;
        return inner(args.subspan(i + 1), unknown_tail, wrapped, depth);
    }

    Verdict stdbuf(Words args, bool unknown_tail, int wrapped, int depth) {
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t.starts_with("--input=") || t.starts_with("--output=") || t.starts_with("--error=")) return Step::Next;
            if (t == "-i" || t == "-o" || t == "-e" || t == "--input" || t == "--output" || t == "--error")
                return option_value(args, i, {}) ? Step::Next : Step::Hold;
            if (t.size() > 2 && t[0] == '-' && (t[1] == 'i' || t[1] == 'o' || t[1] == 'e')) return Step::Next;
            if (starts_with_dash(t)) return Step::Hold;
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
    }

    Verdict command_builtin(Words args, bool unknown_tail, int wrapped, int depth) {
        bool names_only = false;
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (!starts_with_dash(t)) return Step::Operand;
            for (char c : std::string_view(t).substr(1)) {
                if (c == 'v' || c == 'V') {
                    names_only = true;
                    return Step::Hold;
                }
                // -p searches a default PATH: past the git guard.
                return Step::Hold;
            }
            return Step::Next;
        });
        if (names_only) return Verdict::Read;  // only names what would run
        if (!end) return Verdict::Hold;
        return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
    }

    Verdict privileged(std::string_view name, Words args, bool unknown_tail, int wrapped, int depth) {
        const bool sudo = name == "sudo";
        const std::string_view flags = sudo ? "AbEHknPS" : "n";
        const std::string_view valued = sudo ? "ugpCDhrtTU" : "u";
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (sudo && t.starts_with("--")) {
                if (t == "--preserve-env" || t.starts_with("--preserve-env=") || t == "--non-interactive" ||
                    t == "--set-home" || t.starts_with("--user=") || t.starts_with("--group="))
                    return Step::Next;
                if (t == "--user" || t == "--group") return option_value(args, i, {}) ? Step::Next : Step::Hold;
                return Step::Hold;  // --shell, --login, --edit and anything else
            }
            if (t.size() > 1 && t[0] == '-')
                return short_cluster(args, i, flags, valued) ? Step::Next : Step::Hold;  // -s, -i, -e, …: Hold
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        // It runs with other rights: never read-only. Its command is judged as usual after
        // assignments, which sudo takes too.
        return worst(Verdict::Hold, inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth));
    }

    Verdict xargs(Words args, int wrapped, int depth) {
        std::optional<std::string> replace;
        const auto end = walk_options(args, [&](std::size_t& i) {
            const std::string& t = args[i].text;
            if (t.starts_with("--")) {
                const LongOption o = long_option(t);
                static constexpr std::array<std::string_view, 8> flags{
                    "--null", "--no-run-if-empty", "--verbose", "--interactive", "--exit", "--open-tty", "--show-limits", "--eof"};
                static constexpr std::array<std::string_view, 7> valued{
                    "--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
                if (o.name == "--replace") {
                    replace = o.has_value ? std::string(o.attached) : std::string("{}");
                    return Step::Next;
                }
                if (in(flags, o.name)) return Step::Next;
                if (in(valued, o.name)) return o.has_value || option_value(args, i, {}) ? Step::Next : Step::Hold;
                return Step::Hold;
            }
            if (t.size() > 1 && t[0] == '-') {
                for (std::size_t j = 1; j < t.size(); ++j) {
                    const char c = t[j];
                    if (std::string_view("0rtpxo").find(c) != std::string_view::npos) continue;
                    if (c == 'e' || c == 'l') break;  // optional value in the same word
                    if (c == 'i') {
                        replace = j + 1 < t.size() ? t.substr(j + 1) : std::string("{}");
                        break;
                    }
                    if (std::string_view("adEILnPs").find(c) == std::string_view::npos) return Step::Hold;
                    auto v = option_value(args, i, std::string_view(t).substr(j + 1));
                    if (!v) return Step::Hold;
                    if (c == 'I') replace = v->text;
                    break;
                }
                return Step::Next;
            }
            return Step::Operand;
        });
        if (!end) return Verdict::Hold;
        const Words rest = args.subspan(std::min(*end, args.size()));
        if (rest.empty()) return Verdict::Read;  // echo
        // The program named by the input itself.
        if (replace && !replace->empty() && contains(rest.front().text, *replace)) return Verdict::Hold;
        return inner(rest, true, wrapped, depth);
    }

    Verdict find(Words args, bool unknown_args, int wrapped, int depth) {
        if (unknown_args) return Verdict::Hold;  // a word could become -delete or -exec
        Verdict v = Verdict::Read;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string t = ascii_lower(args[i].text);
            if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
                std::size_t end = i + 1;
                while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
                if (end == args.size()) return Verdict::Hold;
                v = worst(v, worst(Verdict::Write, inner(args.subspan(i + 1, end - i - 1), false, wrapped, depth)));
                i = end;
            } else if (t == "-delete") {
                v = worst(v, Verdict::Hold);
            } else if (t.starts_with("-fprint") || t == "-fls") {
                v = worst(v, Verdict::Write);
            }
        }
        return v;
    }

    Verdict sort(Words args, bool unknown_args, int wrapped, int depth) {
        if (unknown_args) return Verdict::Hold;  // a word could name a compressor
        Verdict v = Verdict::Read;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "--") break;
            if (t.starts_with("--")) {
                const std::size_t eq = t.find('=');
                const std::string opt = ascii_lower(t.substr(0, eq));
                if (opt.starts_with("--o")) v = worst(v, Verdict::Write);
                if (opt.size() >= 5 && std::string_view("--compress-program").starts_with(opt)) {
                    auto value = option_value(args, i, eq == std::string::npos ? std::string_view() : std::string_view(t).substr(eq + 1));
                    if (!value) return Verdict::Hold;
                    v = worst(v, worst(Verdict::Write, named_program(*value, wrapped, depth)));
                }
            } else if (is_short_cluster(t) && contains(ascii_lower(t), "o")) {
                v = worst(v, Verdict::Write);
            }
        }
        return v;
    }

    Verdict sed(Words args, bool unknown_args, int depth) {
        if (unknown_args) return Verdict::Hold;  // a word could be a script that runs commands
        Verdict v = Verdict::Read;
        std::vector<std::string> scripts;
        std::vector<std::string> operands;
        bool end_of_options = false;
        bool script_file = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (end_of_options || t == "-" || t.empty() || t.front() != '-') {
                operands.push_back(t);
                continue;
            }
            if (t == "--") {
                end_of_options = true;
                continue;
            }
            if (t.starts_with("--")) {
                const std::string_view body = std::string_view(t).substr(2);
                const std::size_t eq = body.find('=');
                const std::string_view name = body.substr(0, eq);
                const std::string_view attached = eq == std::string_view::npos ? std::string_view() : body.substr(eq + 1);
                auto is = [&](std::string_view full) { return !name.empty() && full.starts_with(name); };
                if (is("expression")) {
                    auto value = option_value(args, i, attached);
                    if (!value) return Verdict::Hold;
                    scripts.push_back(value->text);
                    continue;
                }
                if (is("line-length")) {
                    if (eq == std::string_view::npos && !option_value(args, i, {})) return Verdict::Hold;
                    continue;
                }
                static constexpr std::array<std::string_view, 12> plain{
                    "quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix", "debug",
                    "sandbox", "zero-terminated", "follow-symlinks", "binary"};
                if (eq == std::string_view::npos && in(plain, name)) continue;
                // --in-place, --file and anything else: not read-only.
                // A script file can run commands ("e") and is not read here.
                v = worst(v, is("file") ? Verdict::Hold : Verdict::Write);
                if (is("file")) {
                    script_file = true;
                    if (eq == std::string_view::npos) ++i;
                }
                continue;
            }
            for (std::size_t j = 1; j < t.size(); ++j) {
                const char c = t[j];
                if (c == 'n' || c == 'E' || c == 'r' || c == 's' || c == 'u' || c == 'z') continue;
                if (c == 'e' || c == 'l' || c == 'f') {
                    std::string value = t.substr(j + 1);
                    if (value.empty()) {
                        if (i + 1 >= args.size()) return Verdict::Hold;
                        value = args[++i].text;
                    }
                    if (c == 'e') scripts.push_back(std::move(value));
                    if (c == 'f') {
                        v = worst(v, Verdict::Hold);  // a script file can run commands: not read here
                        script_file = true;
                    }
                    break;
                }
                v = worst(v, Verdict::Write);  // -i… (its suffix is the rest) and anything else
                break;
            }
        }
        if (scripts.empty()) {
            if (operands.empty() || script_file) return v;
            scripts.push_back(operands.front());
        }
        for (const auto& s : scripts) {
            if (sed_script_reads(s)) continue;
            const SedScriptUse use = sed_script_use(s);
            if (!use.understood || use.runs_pattern_space) return Verdict::Hold;
            v = worst(v, Verdict::Write);
            for (const auto& run : use.runs) v = worst(v, script(run, depth + 1));
        }
        return v;
    }

    Verdict git(Words args, bool unknown_args) {
        if (unknown_args) return Verdict::Hold;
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
            if (tokens[i] == "-C") {
                i += 2;
                continue;
            }
            if (t.starts_with("-c") || t.starts_with("--config-env") || t.starts_with("--exec-path=")) return Verdict::Hold;
            if (in(valued, t)) {
                i += 2;
                continue;
            }
            if (t.find('=') != std::string::npos && in(valued, std::string_view(t).substr(0, t.find('=')))) {
                ++i;
                continue;
            }
            if (in(flags, tokens[i]) || t == "--exec-path") {
                ++i;
                continue;
            }
            if (starts_with_dash(t)) return Verdict::Hold;
            break;
        }
        if (i >= tokens.size()) return reads ? Verdict::Read : Verdict::Write;
        const std::string sub = ascii_lower(tokens[i]);
        if (in(destructive_git, sub) || !in(git_commands, sub)) return Verdict::Hold;
        auto has = [&](auto pred) { return std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end(), pred); };
        // Subcommands that run a command of their own.
        if (sub == "filter-branch" || sub == "difftool" || sub == "mergetool") return Verdict::Hold;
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
    static Verdict git_write(const std::string& sub, const std::vector<std::string_view>& tokens, std::size_t i) {
        std::vector<std::string> rest;
        for (std::size_t k = i + 1; k < tokens.size(); ++k) rest.push_back(std::string(tokens[k]));
        auto any = [&](std::initializer_list<std::string_view> options) {
            return std::any_of(rest.begin(), rest.end(), [&](const std::string& t) {
                return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
                    return t == o || (o.starts_with("--") && t.starts_with(std::string(o) + "="));
                });
            });
        };
        auto short_letter = [&](std::string_view letters) {
            return std::any_of(rest.begin(), rest.end(), [&](const std::string& t) {
                return is_short_cluster(t) && t.find_first_of(letters, 1) != std::string::npos;
            });
        };
        if (in(read_only_git, sub) && sub != "branch" && sub != "remote") return Verdict::Write;  // --output
        if (sub == "branch") {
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
            if (!rest.empty() && (rest.front() == "drop" || rest.front() == "clear")) return Verdict::Hold;
            return Verdict::Write;
        }
        if (sub == "tag") return short_letter("d") || any({"--delete"}) ? Verdict::Hold : Verdict::Write;
        if (sub == "switch")
            return short_letter("fC") || any({"--force", "--discard-changes", "--force-create"}) ? Verdict::Hold
                                                                                                  : Verdict::Write;
        if (sub == "config") {
            // Reading the configuration changes nothing; setting it is held.
            bool reading = !rest.empty();
            for (const auto& t : rest) {
                if (!starts_with_dash(t)) continue;
                reading = reading && (t == "--get" || t == "--get-all" || t == "--get-regexp" || t == "--list" ||
                                      t == "-l" || t == "--show-origin" || t == "--show-scope" ||
                                      t == "--name-only" || t == "--null" || t == "-z" || t == "--local" ||
                                      t == "--global" || t == "--includes");
            }
            const bool lists = any({"--list", "-l", "--get", "--get-all", "--get-regexp"});
            return reading && lists ? Verdict::Read : Verdict::Hold;
        }
        return Verdict::Hold;
    }

    Verdict rg(Words args, bool unknown_args, int wrapped, int depth) {
        if (unknown_args) return Verdict::Hold;  // a word could name a preprocessor
        Verdict v = Verdict::Read;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "--") break;
            if (!t.starts_with("--pre")) continue;
            v = worst(v, Verdict::Write);
            if (t == "--pre" || t.starts_with("--pre=")) {
                // The preprocessor runs with each searched file.
                auto value = option_value(args, i, t == "--pre" ? std::string_view() : std::string_view(t).substr(6));
                if (!value) return Verdict::Hold;
                v = worst(v, named_program(*value, wrapped, depth));
            }
        }
        return v;
    }

    // alias NAME=TEXT and trap TEXT SIGNALS: the text runs later as commands.
    Verdict code_arguments(std::string_view name, Words args, int depth) {
        Verdict v = Verdict::Write;
        for (const auto& a : args) {
            if (a.dynamic) return Verdict::Hold;
            if (starts_with_dash(a.text)) continue;
            if (name == "alias") {
                const std::size_t eq = a.text.find('=');
                if (eq != std::string::npos) v = worst(v, script(a.text.substr(eq + 1), depth + 1));
            } else {
                v = worst(v, script(a.text, depth + 1));
                break;
            }
        }
        return v;
    }

    // ---- interpreters ----

    static bool is_interpreter(std::string_view name) {
        static constexpr std::array<std::string_view, 10> names{"awk", "gawk", "mawk", "nawk", "perl", "node",
                                                                "nodejs", "ruby", "python", "pypy"};
        return in(names, name) || name.starts_with("python") || name.starts_with("perl5") || name.starts_with("pypy");
    }
};

struct Screened {
    Verdict verdict = Verdict::Read;
    bool dangerous = false;
    bool unsure = false;  // not read through: asked in every mode
    bool reads_secret = false;
    std::string plain_texts;
};

Screened screen(std::string_view command, const SecretFiles* secrets = nullptr) {
    Judge judge(secrets);
    Screened s;
    s.verdict = judge.script(command, 0);
    s.dangerous = judge.dangerous || is_dangerous_command(judge.without_comments);
    s.unsure = judge.unsure;
    s.reads_secret = judge.reads_secret;
    s.plain_texts = std::move(judge.plain_texts);
    return s;
}

}  // namespace

bool is_dangerous_command(std::string_view text) {
    std::string t = ascii_lower(text);
    std::replace(t.begin(), t.end(), '\n', ' ');
    for (auto p : dangerous_patterns)
        if (contains(t, p)) return true;
    if (contains(t, "rm ")) {
        if (contains(t, " --no-preserve-root") || contains(t, " / ")) return true;
        if (t.size() >= 2 && t.ends_with(" /")) return true;
    }
    return false;
}

std::string strip_shell_comments(std::string_view text) { return read_shell(text).without_comments; }

std::vector<std::string> split_command_segments(std::string_view text) {
    std::vector<std::string> out;
    for (auto& command : read_shell(text).commands) out.push_back(std::move(command.raw));
    return out;
}

namespace {

// The words of a segment's first command, as bash reads them.
std::vector<std::string> segment_words(std::string_view segment) {
    std::vector<std::string> out;
    auto sh = read_shell(segment);
    if (sh.commands.empty()) return out;
    for (auto& w : sh.commands.front().words) out.push_back(std::move(w.text));
    return out;
}

bool is_assignment_text(std::string_view t) { return contains(t, "=") && t.front() != '-' && t.front() != '='; }

}  // namespace

std::optional<std::string> segment_program_name(std::string_view segment) {
    const auto words = segment_words(segment);
    std::size_t i = 0;
    while (i < words.size() && !words[i].empty() && is_assignment_text(words[i])) ++i;
    if (i == words.size()) return std::nullopt;
    std::string name = base_name(words[i]);
    if (name.empty()) return std::nullopt;
    int passed = 0;
    while (in(wrappers, name) && passed < 4) {
        ++passed;
        const std::string wrapper = name;
        ++i;
        bool found = false;
        while (i < words.size()) {
            std::string_view t = words[i];
            if (starts_with_dash(t)) {
                if (wrapper == "env" && (t == "-u" || t == "-C")) ++i;
                ++i;
                continue;
            }
            if (wrapper == "timeout" && !t.empty() && t.find_first_not_of("0123456789.") == std::string_view::npos) {
                ++i;
                continue;
            }
            if (!t.empty() && t.find('=') != std::string_view::npos && t.front() != '=') {
                ++i;
                continue;
            }
            found = true;
            break;
        }
        if (!found) return std::nullopt;
        name = base_name(words[i]);
        if (name.empty()) return std::nullopt;
    }
    return name;
}

std::optional<std::string> git_subcommand(std::string_view segment) {
    const auto words = segment_words(segment);
    std::vector<std::string_view> tokens(words.begin(), words.end());
    std::size_t i = 0;
    while (i < tokens.size() && ascii_lower(base_name(tokens[i])) != "git") ++i;
    if (i == tokens.size()) return std::nullopt;
    auto sub = first_git_operand(tokens, i);
    if (!sub) return std::nullopt;
    return ascii_lower(tokens[*sub]);
}

bool segment_writes_files(std::string_view program, std::string_view segment) {
    const auto written = segment_words(segment);
    std::vector<std::string> lowered_words;
    for (const auto& w : written) lowered_words.push_back(ascii_lower(w));
    auto any = [&](const std::vector<std::string>& words, auto pred) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& t) { return pred(std::string_view(t)); });
    };
    if (program == "tee") return true;
    if (program == "find")
        return any(lowered_words, [](std::string_view t) {
            return t == "-ok" || t == "-exec" || t == "-okdir" || t == "-delete" || t == "-execdir" || t == "-fls" ||
                   t.starts_with("-fprint");
        });
    if (program == "sort")
        return any(lowered_words,
                   [](std::string_view t) { return (is_short_cluster(t) && contains(t, "o")) || t.starts_with("--o"); });
    if (program == "uniq") {
        std::vector<std::string_view> tokens(lowered_words.begin(), lowered_words.end());
        std::size_t first = 0;
        while (first < tokens.size() && base_name(tokens[first]) != "uniq") ++first;
        return uniq_has_output(tokens, first + 1);
    }
    // tree -o FILE writes the listing, and -R (with -H) writes a page into every folder; the
    // letters are read as written.
    if (program == "tree")
        return any(written, [](std::string_view t) {
            return (is_short_cluster(t) && (contains(t, "o") || contains(t, "R"))) || t.starts_with("--o");
        });
    if (program == "rg") return any(lowered_words, [](std::string_view t) { return t.starts_with("--pre"); });
    // file -C compiles a magic file into the current folder.
    if (program == "file")
        return any(written, [](std::string_view t) { return (is_short_cluster(t) && contains(t, "C")) || t == "--compile"; });
    if (program == "git") return any(lowered_words, [](std::string_view t) { return t.starts_with("--out"); });
    return false;
}

bool is_read_only_segment(std::string_view segment) {
    Judge judge;
    return judge.script(segment, 0) == Verdict::Read;
}

bool needs_approval(std::string_view command) {
    const Screened s = screen(command);
    return s.dangerous || s.unsure || s.verdict != Verdict::Read;
}

bool auto_approves(AuthMode mode, std::string_view command) {
    if (is_dangerous_command(command)) return false;
    const Screened s = screen(command);
    if (s.dangerous || s.unsure) return false;
    switch (mode) {
        case AuthMode::Ask: return s.verdict == Verdict::Read;
        case AuthMode::Trusted: return true;
        case AuthMode::Auto: break;
    }
    if (s.verdict == Verdict::Read) return true;
    const std::string lowered = ascii_lower(command) + "\n" + ascii_lower(s.plain_texts);
    for (auto fragment : protected_fragments)
        if (contains(lowered, fragment)) return false;
    return s.verdict != Verdict::Hold;
}

}  // namespace vorn::agent

namespace vorn::agent {

bool needs_approval(std::string_view command, const ScreenPlace& place) {
    const SecretFiles secrets(place);
    const Screened s = screen(command, &secrets);
    return s.dangerous || s.unsure || s.reads_secret || s.verdict != Verdict::Read;
}

bool auto_approves(AuthMode mode, std::string_view command, const ScreenPlace& place) {
    if (mode == AuthMode::Trusted) return auto_approves(mode, command);
    const SecretFiles secrets(place);
    if (screen(command, &secrets).reads_secret) return false;
    return auto_approves(mode, command);
}

}  // namespace vorn::agent
