// The screen's single programs: the read-only and destructive lists, shells and interpreters,
// and the programs whose arguments decide (find, sort, sed, rg, uniq, tree, file, alias, trap,
// open).

#include <algorithm>
#include <array>

#include "agent/run/known_programs.hpp"
#include "agent/run/screen.hpp"
#include "agent/run/screen_judge.hpp"
#include "agent/run/sed_script.hpp"
#include "core/text/text.hpp"

namespace vorn::agent::screening {

using core::text::ascii_lower;

namespace {

// Programs that only read, whatever their arguments. Launchers (open, xdg-open, invoke-item,
// cmd … start) and awk, whose program text can run commands or write files, are not among them.
constexpr std::array<std::string_view, 39> read_only_programs{
    "ls",      "pwd",     "cat",      "head",     "tail",     "wc",  "stat", "file",  "which", "whereis",
    "echo",    "printf",  "date",     "uname",    "whoami",   "id",  "printenv", "grep", "rg", "cut",
    "uniq",    "diff",    "true",     "false",    "dirname",  "basename", "realpath", "readlink", "du", "df",
    "ps",      "tree",    "nl",       "type",     "cd",       "pushd", "popd", "test", "["};

constexpr std::array<std::string_view, 15> destructive_programs{
    "rm", "rd", "del", "kill", "rmdir", "chmod", "chown", "chgrp", "pkill", "reboot", "scutil", "killall",
    "shutdown", "defaults", "launchctl"};

// Shells, and builtins that run a text or a file as commands.
constexpr std::array<std::string_view, 19> shells{"sh",   "bash", "dash",   "zsh",    "ksh",  "mksh", "ash",
                                                  "fish", "csh",  "tcsh",   "busybox", "eval", "exec", "source",
                                                  ".",    "coproc", "su",   "script", "expect"};

// Programs that run a command given to them in forms not read here.
constexpr std::array<std::string_view, 14> other_runners{"watch",  "setsid", "flock",    "ionice", "chrt",
                                                         "taskset", "strace", "ltrace",  "chroot", "runuser",
                                                         "unshare", "nsenter", "parallel", "unbuffer"};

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

}  // namespace

Verdict Judge::program(Words w, bool unknown_tail, int wrapped, int depth) {
    if (wrapped > max_depth) return Verdict::Hold;
    const ShellWord& p = w.front();
    if (!p.dynamic && p.text.empty()) return Verdict::Read;  // no such command: nothing runs
    // A program name is trusted only as written plainly.
    if (p.quoted || p.dynamic) return Verdict::Hold;
    const std::string name = ascii_lower(base_name(p.text));
    const Words args = w.subspan(1);
    // A program given by a path is whatever that file is, not the program of its last part.
    if (contains(p.text, "/")) {
        static constexpr std::string_view system_folders[] = {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/",
                                                              "/sbin/"};
        const std::string_view folder = std::string_view(p.text).substr(0, p.text.rfind('/') + 1);
        if (std::find(std::begin(system_folders), std::end(system_folders), folder) == std::end(system_folders))
            return Verdict::Hold;
    }
    // A function of this text: its body is judged where it is defined.
    if (!contains(p.text, "/") && std::find(functions_.begin(), functions_.end(), p.text) != functions_.end())
        return Verdict::Read;
    // git by its path would run without the guard that reads need.
    if (name == "git" && contains(p.text, "/")) return Verdict::Hold;
    const bool unknown_args =
        unknown_tail || std::any_of(args.begin(), args.end(), [](const ShellWord& a) { return a.dynamic; });
    // Past four wrappers the command is not taken as read-only, whatever it runs.
    const Verdict floor = is_wrapper(name) && wrapped >= 4 ? Verdict::Write : Verdict::Read;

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

// The program `name` given as a value (sort's compressor, rg's preprocessor), with
// arguments not known here.
Verdict Judge::named_program(const ShellWord& value, int wrapped, int depth) {
    if (value.dynamic) return Verdict::Hold;
    ShellWord word{value.text, value.text, false, false, value.text};
    std::array<ShellWord, 1> one{word};
    return program(one, true, wrapped, depth);
}

// open / xdg-open of one page, picture or text file of the project.
bool Judge::opens_a_file(Words args) {
    if (args.size() != 1 || args[0].dynamic) return false;
    const std::string t = ascii_lower(args[0].text);
    if (contains(t, ":") || starts_with_dash(t)) return false;
    static constexpr std::array<std::string_view, 12> kinds{".html", ".htm", ".svg", ".png", ".jpg", ".jpeg",
                                                            ".gif", ".webp", ".txt", ".md", ".pdf", ".csv"};
    return std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return t.ends_with(k); });
}

Verdict Judge::find(Words args, bool unknown_args, int wrapped, int depth) {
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

Verdict Judge::sort(Words args, bool unknown_args, int wrapped, int depth) {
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

Verdict Judge::sed(Words args, bool unknown_args, int depth) {
    if (unknown_args) return Verdict::Hold;  // a word could be a script that runs commands
    Verdict v = Verdict::Read;
    std::vector<std::string> texts;
    for (const auto& a : args) texts.push_back(a.text);
    const OptionWalk walk = walk_program_options(sed_options(), texts);
    std::vector<std::string> scripts;
    bool script_file = false;
    for (const OptionWord& o : walk.options) {
        if (o.kind == OptionWord::Kind::MissingValue) return Verdict::Hold;
        // -i… (its suffix is the rest of the word), --in-place and anything else: not read-only.
        if (o.kind == OptionWord::Kind::Unknown) {
            v = worst(v, Verdict::Write);
            continue;
        }
        if (o.letter == 'e' || o.name == "--expression") scripts.push_back(o.value);
        // A script file can run commands ("e") and is not read here.
        if (o.letter == 'f' || o.name == "--file") {
            v = worst(v, Verdict::Hold);
            script_file = true;
        }
    }
    const std::vector<std::string>& operands = walk.operands;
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

Verdict Judge::rg(Words args, bool unknown_args, int wrapped, int depth) {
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
Verdict Judge::code_arguments(std::string_view name, Words args, int depth) {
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

bool Judge::is_interpreter(std::string_view name) {
    static constexpr std::array<std::string_view, 10> names{"awk", "gawk", "mawk", "nawk", "perl", "node",
                                                            "nodejs", "ruby", "python", "pypy"};
    return in(names, name) || name.starts_with("python") || name.starts_with("perl5") || name.starts_with("pypy");
}

}  // namespace vorn::agent::screening

namespace vorn::agent {

using namespace screening;
using core::text::ascii_lower;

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

}  // namespace vorn::agent
