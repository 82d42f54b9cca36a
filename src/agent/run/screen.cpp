/*
 * Turns the text of a shell command into a verdict (Read, Write or Hold) with a few flags, and
 * those into the yes-or-no answers the agent acts on. Judge::script walks the commands of one text
 * and calls itself for the bodies of substitutions; the worst verdict found is the result. What a
 * verdict cannot carry (danger, an unreadable form, a secret read, the unquoted words) gathers in
 * the Judge during that walk, so its fields mean something only afterwards. screen() runs the walk
 * and lets has_unread_forms raise the verdict to Hold. The approval functions then weigh the
 * result against the mode, and their overloads with a place add the look for secret files.
 */
#include "agent/run/screen.hpp"

// The reader's side of the screen: the commands of a text as bash reads them, their
// assignments, the secret-file look, and the answers of the screen.

#include <algorithm>
#include <array>
#include <cctype>

#include "agent/run/known_programs.hpp"
#include "agent/run/screen_judge.hpp"
#include "agent/run/secret_paths.hpp"
#include "agent/run/shell_words.hpp"
#include "core/process/run.hpp"
#include "core/text/text.hpp"

namespace vorn::agent::screening {

using core::text::ascii_lower;

namespace {

// Lower case, because auto_approves lowers the text before it searches. They match anywhere in the
// text, so "/systemd" and "build/etc/x" are caught as well as "/system" and "/etc/".
constexpr std::array<std::string_view, 6> protected_fragments{"/system", "/library/", "/etc/", "/usr/",
                                                              "\\windows\\", "c:\\windows"};

// NAME=…, NAME+=… or NAME[…]=… as written, the name itself unquoted.
bool is_assignment_word(const ShellWord& w) {
    // The written form decides, not the unquoted one: bash takes "A"=1 with a quoted name as a
    // program name, and here its leading quote fails the first test.
    std::string_view r = w.raw;
    if (r.empty() || !(std::isalpha(static_cast<unsigned char>(r[0])) || r[0] == '_')) return false;
    std::size_t i = 1;
    while (i < r.size() && (std::isalnum(static_cast<unsigned char>(r[i])) || r[i] == '_')) ++i;
    // For a[1]+=2 the subscript closes at index 3, the "+" is passed at 4 and the "=" is found at
    // 5.
    if (i < r.size() && r[i] == '[') {
        std::size_t close = r.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close + 1;
    }
    if (i < r.size() && r[i] == '+') ++i;
    return i < r.size() && r[i] == '=';
}

}  // namespace

// Judges one text and, through the substitutions, every text nested in it. The verdict only gets
// worse on the way, while the flags are set on the Judge and never cleared here, so a finding deep
// inside a substitution counts for the whole command.
Verdict Judge::script(std::string_view text, int depth) {
    // Ends the recursion with the strictest verdict, so nesting too deep to follow is held and not
    // passed over.
    if (depth > max_depth) return Verdict::Hold;
    const ShellScript sh = read_shell(text);
    if (secrets_) look_for_secrets(sh);
    // Only the outermost text is kept: screen() matches the dangerous patterns against it, and a
    // nested body would overwrite it.
    if (depth == 0) without_comments = sh.without_comments;
    if (!sh.complete) unsure = true;
    if (sh.fork_bomb) dangerous = true;
    for (const auto& f : sh.functions) functions_.push_back(f);
    // An incomplete reading starts at Hold, and worst() cannot bring it down again, whatever the
    // commands that were read turn out to be.
    Verdict v = sh.complete ? Verdict::Read : Verdict::Hold;
    // The forms below are searched without comments, so "ls # $(x)" stays a read.
    const std::string& t = sh.without_comments;
    // A quoted text can reach another shell: these count wherever they stand.
    if (contains(t, "$(") || contains(t, "`") || contains(t, "<(") || contains(t, ">(") || sh.parameter_braces)
        v = worst(v, Verdict::Write);
    for (const auto& command : sh.commands) {
        // The unquoted words with single spaces between them let the patterns match however the
        // command was spaced or quoted: rm   -rf  "/" becomes "rm -rf /".
        std::string joined;
        for (const auto& w : command.words) {
            if (!joined.empty()) joined += ' ';
            joined += w.text;
        }
        if (is_dangerous_command(joined) || destroys_system(command)) dangerous = true;
        // Commands and redirection targets go in one per line. auto_approves searches them for
        // protected paths, which finds /etc/x even when it was written as /e"tc"/x.
        plain_texts += joined;
        plain_texts += '\n';
        for (const auto& r : command.redirections) {
            // The redirection counts by itself, so "ls > out" is a write although ls only reads.
            if (r.writes) v = worst(v, Verdict::Write);
            plain_texts += r.target.text;
            plain_texts += '\n';
        }
        // "this->" is needed because the loop variable hides the method of the same name. Words
        // that do not run, such as the list of a "for", add nothing worse than Read.
        Verdict cv = command.runs ? this->command(command.words, false, 0, depth) : Verdict::Read;
        // Git's control files and the shell's startup files name programs that later commands
        // run: writing them is held.
        if (cv != Verdict::Read)
            for (const auto& w : command.words)
                if (names_code_bearing_file(w.text)) cv = Verdict::Hold;
        // Checked even when the command itself only reads: in "echo x > .git/config" echo is
        // harmless and the target is what matters.
        for (const auto& r : command.redirections)
            if (r.writes && names_code_bearing_file(r.target.text)) cv = Verdict::Hold;
        v = worst(v, cv);
    }
    // A body that only reads still counts as a write: for "echo $(date)" the body gives Read and
    // the result is Write.
    for (const auto& body : sh.substitutions) v = worst(v, worst(Verdict::Write, script(body, depth + 1)));
    return v;
}

// The lower-cased base name of the first word that is not an assignment, so "A=1 /bin/LS" gives
// "ls". A name that is not written plainly gives nullopt, as does a command of assignments alone,
// and callers must treat both as an unknown program.
std::optional<std::string> Judge::plain_program(const ShellCommand& c) {
    for (const auto& w : c.words) {
        if (is_assignment_word(w)) continue;
        if (!is_plain(w)) return std::nullopt;
        return ascii_lower(base_name(w.text));
    }
    return std::nullopt;
}

// Programs that show names, sizes or nothing of a file's content.
bool Judge::shows_no_content(const ShellCommand& c) {
    static constexpr std::array<std::string_view, 27> names{
        "ls", "cd", "pushd", "popd", "pwd", "stat", "du", "df", "tree", "realpath", "readlink", "dirname",
        "basename", "which", "whereis", "type", "echo", "printf", "true", "false", "test", "[", "mkdir", "date",
        "uname", "whoami", "id"};
    // A redirection without a program is not cleared here, so its target still gets the full look.
    if (c.words.empty()) return c.redirections.empty();
    const auto p = plain_program(c);
    // An unknown or unreadable program name answers false, which counts as a program that may show
    // content.
    return p && in(names, *p);
}

// Works in two passes. The first collects every name the text assigns, so the second can recognise
// a variable even where it is used before its assignment. The second pass goes in the order of the
// commands, because each cd or pushd widens the set of folders that later words are resolved
// against.
void Judge::look_for_secrets(const ShellScript& sh) {
    for (const auto& c : sh.commands) {
        if (!c.runs && !c.words.empty()) assigned_.push_back(c.words.front().text);  // for NAME in …
        for (const auto& w : c.words)
            if (is_assignment_word(w)) assigned_.push_back(w.raw.substr(0, w.raw.find_first_of("+[=")));
        // Builtins that assign to names given as ordinary operands, as in "read x", which
        // is_assignment_word does not recognise.
        static constexpr std::array<std::string_view, 9> setters{"read", "local", "declare", "export", "typeset",
                                                                 "readonly", "mapfile", "readarray", "let"};
        if (const auto p = plain_program(c); p && in(setters, *p))
            for (const auto& w : c.words)
                if (!starts_with_dash(w.text)) assigned_.push_back(w.text.substr(0, w.text.find('=')));
    }
    for (const auto& c : sh.commands) {
        // Listing a folder that holds secrets is no read of them, so this relaxes the two folder
        // checks below, but not the check on whether a word can name a secret.
        const bool no_content = shows_no_content(c);
        auto look = [&](const ShellWord& w) {
            for (const auto& base : bases_) {
                // Applied whatever the program is, to expansions too, with the collected names
                // showing which variables the text itself sets.
                if (secrets_->can_name_secret(w, base, assigned_)) reads_secret = true;
                // Catches a plain path to a folder that holds secrets, as in "grep -r key conf",
                // where no word names the secret file itself.
                if (!no_content && !w.dynamic && !w.text.empty() && secrets_->holds_secrets(secrets_->resolve(base, w.text)))
                    reads_secret = true;
            }
        };
        for (const auto& w : c.words) look(w);
        for (const auto& r : c.redirections) look(r.target);
        // A program may read its working folder without naming it, as "grep -r key" does, so
        // running one inside a folder that holds secrets is enough.
        if (c.runs && !no_content)
            for (const auto& base : bases_)
                if (secrets_->holds_secrets(base)) reads_secret = true;
        // cd and pushd move the later commands.
        const auto p = plain_program(c);
        // Only a cd that runs under its plain name is followed. Earlier folders stay in the list,
        // since a cd can fail or belong to a subshell.
        if (c.runs && p && (*p == "cd" || *p == "pushd")) {
            const ShellWord* target = nullptr;
            for (std::size_t k = 1; k < c.words.size(); ++k)
                if (!starts_with_dash(c.words[k].text)) {
                    target = &c.words[k];
                    break;
                }
            // A bare cd and an unquoted "~" go home, while a quoted "~" is an ordinary folder
            // name.
            if (!target || (target->raw == "~" && !target->quoted)) {
                bases_.push_back(secrets_->place().home);
            } else if (target->dynamic || target->raw.starts_with("~") || target->text == "-") {
                reads_secret = true;  // somewhere not known here
            } else {
                // Copied first, because push_back on the list being walked would invalidate the
                // loop. From folder w, "cd a" leaves w and w/a, and a following "cd b" makes four
                // candidates.
                const auto from = bases_;
                for (const auto& base : from) bases_.push_back(secrets_->resolve(base, target->text));
            }
        }
    }
}

// A simple command: reserved words and assignments, then its program.
Verdict Judge::command(Words w, bool unknown_tail, int wrapped, int depth) {
    std::size_t k = 0;
    Verdict base = Verdict::Read;
    const std::size_t first = k;
    while (k < w.size() && is_assignment_word(w[k])) ++k;
    // Each leading assignment costs at least Write: "LANG=C ls" is a write and "PATH=. ls" is
    // held, although ls alone would be a read.
    for (std::size_t a = first; a < k; ++a) {
        // LD_PRELOAD, PAGER, GIT_EXTERNAL_DIFF, PATH, … make a program run code of the project.
        base = worst(base, harmless_assignment(w[a].raw, k < w.size()) ? Verdict::Write : Verdict::Hold);
    }
    // Without a program the assignments alone decide, so "x=1" is a write and an empty word list
    // is a read.
    if (k == w.size()) return base;
    return worst(base, program(w.subspan(k), unknown_tail, wrapped, depth));
}

// An assignment that changes how no program runs: locale, time zone, colours, or (without a
// program after it) a variable of no meaning to bash.
bool Judge::harmless_assignment(std::string_view raw, bool before_program) {
    // Cut at the first of "+", "[" and "=", so PATH+=:x is looked up as PATH.
    const std::string name(raw.substr(0, raw.find_first_of("+[=")));
    static constexpr std::array<std::string_view, 8> locale{"LANG", "LANGUAGE", "TZ", "NO_COLOR", "COLUMNS",
                                                            "LINES", "CLICOLOR", "FORCE_COLOR"};
    if (in(locale, name) || name.starts_with("LC_")) return true;
    // Before a program the variable enters that program's environment, where a name unknown here
    // could change what it runs.
    if (before_program) return false;
    // Standing alone, an assignment lasts for the later commands of the same shell, and these
    // names steer bash itself or programs started afterwards.
    static constexpr std::array<std::string_view, 16> special{
        "PATH", "IFS", "ENV", "BASH_ENV", "CDPATH", "GLOBIGNORE", "PROMPT_COMMAND", "PS4", "SHELLOPTS",
        "BASHOPTS", "HOME", "PAGER", "EDITOR", "VISUAL", "NODE_OPTIONS", "EXECIGNORE"};
    if (in(special, name)) return false;
    // Whole families are refused by prefix. A variable that is already exported passes its new
    // value to later programs even without "export".
    return !(name.starts_with("LD_") || name.starts_with("BASH") || name.starts_with("GIT_") ||
             name.starts_with("PYTHON") || name.starts_with("PERL") || name.starts_with("RUBY"));
}

// The words of a segment's first command, as bash reads them.
std::vector<std::string> segment_words(std::string_view segment) {
    std::vector<std::string> out;
    // Not const, so that the words can be moved out. Commands after the first are dropped, and a
    // text without commands gives an empty list.
    auto sh = read_shell(segment);
    if (sh.commands.empty()) return out;
    for (auto& w : sh.commands.front().words) out.push_back(std::move(w.text));
    return out;
}

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// Long options that write, run programs or name another repository, by program ("" for any):
// an abbreviation of one ("--co" for "--compress-program") is read by the program as it.
constexpr std::pair<std::string_view, std::string_view> long_options[] = {
    {"", "output"},        {"sort", "compress-program"}, {"sort", "temporary-directory"}, {"date", "set"},
    {"rg", "pre"},         {"sed", "in-place"},             {"sed", "file"},
    {"git", "ext-diff"},   {"git", "show-signature"},    {"git", "exec-path"},            {"git", "upload-pack"},
    {"git", "receive-pack"}, {"git", "textconv"},        {"git", "exec"},                 {"find", "files0-from"},
};

// Programs that evaluate an array subscript in their words.
constexpr std::string_view subscript_readers[] = {"[", "test", "let", "declare", "typeset", "local", "readonly",
                                                  "export", "unset", "read", "mapfile", "readarray", "wait"};

// With one of these after xargs, the program to run could come from the input, which is not part
// of the command text.
constexpr std::string_view wrappers_of_stdin[] = {"env", "nice", "nohup", "timeout", "stdbuf", "command", "builtin",
                                                  "sudo", "doas", "time", "setsid", "xargs", "exec", "eval", "sh",
                                                  "bash", "dash", "zsh", "ionice", "chrt", "taskset", "setpriv"};

// Sets "at" to the index of the program word, or to the word count when there is none, so callers
// find the arguments from at + 1. Unlike plain_program it does not ask that the name be written
// plainly.
std::string program_of(const ShellCommand& c, std::size_t& at) {
    for (at = 0; at < c.words.size(); ++at)
        if (!is_assignment_word(c.words[at])) return c.words[at].text;
    return {};
}

// Forms the reader does not read as bash does: an array subscript where bash evaluates one
// (tests, arithmetic, the builtins that assign), "$[", a here-document delimiter holding an
// expansion, a carriage return, a "${…}" holding a transformation, a quote or a substitution,
// git's own options before its subcommand, an abbreviated long option, a function named like a
// program, and xargs handing its input to a program runner.
bool has_unread_forms(std::string_view text, int depth = 0) {
    // Nesting beyond this limit counts as unread, which both ends the recursion and holds the
    // command.
    if (depth > 8) return true;
    if (has_any(text, {"\r", "$["})) return true;
    // Arithmetic and [[ … ]] with a subscript.
    auto without = [](std::string t, std::initializer_list<std::string_view> drop) {
        for (auto d : drop)
            for (std::size_t at = t.find(d); at != std::string::npos; at = t.find(d, at)) t.erase(at, d.size());
        return t;
    };
    // Once the markers are erased, a "[" that is left is taken for a subscript. The whole text is
    // searched, so "((i++)); [ -f x ]" is held as well.
    if (text.find("((") != std::string_view::npos && without(std::string(text), {"(("}).find('[') != std::string::npos)
        return true;
    // "[[ -f x ]]" leaves no bracket and passes, while "[[ a[0] -eq 1 ]]" leaves the one of a[0].
    if (text.find("[[") != std::string_view::npos &&
        without(std::string(text), {"[[", "]]"}).find('[') != std::string::npos)
        return true;
    // ${…} bodies.
    for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
        std::size_t end = at + 2;
        int nest = 1;
        for (; end < text.size() && nest > 0; ++end) {
            if (text[end] == '{') ++nest;
            else if (text[end] == '}') --nest;
        }
        // "end" stands one past the matching brace, so for ${a} it is 4 and the body is "a}". The
        // extra brace matches none of the parts searched for.
        const std::string_view body = text.substr(at + 2, end - at - 2);
        // The "@" covers transformations such as ${x@P}, where bash expands the value as a prompt
        // and can run a substitution held in it. It also catches ${a[@]}.
        if (has_any(body, {"@", "$(", "`", "<(", ">(", "'", "\"", "\\"})) return true;
    }
    // Here-document delimiters.
    for (std::size_t at = text.find("<<"); at != std::string_view::npos; at = text.find("<<", at + 2)) {
        std::size_t i = at + 2;
        // "<<<" takes a word and not a delimiter, so it is stepped over.
        if (i < text.size() && text[i] == '<') {
            at = i;
            continue;
        }
        if (i < text.size() && text[i] == '-') ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t e = i;
        while (e < text.size() && std::string_view(" \t\n;|&<>()").find(text[e]) == std::string_view::npos) ++e;
        // Bash does not expand the delimiter: after <<$END the body ends at a line reading $END
        // literally.
        if (has_any(text.substr(i, e - i), {"$", "`"})) return true;
    }
    // "esac" right after a "|" inside a substitution ends it elsewhere for the reader.
    if (has_any(text, {"$(", "`"}))
        for (std::size_t at = text.find('|'); at != std::string_view::npos; at = text.find('|', at + 1)) {
            std::size_t i = at + 1;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
            if (text.substr(i).starts_with("esac")) return true;
        }
    const ShellScript sh = read_shell(text);
    for (const auto& f : sh.functions) {
        static constexpr std::string_view builtins[] = {"echo", "printf", "test", "[", "cd", "pwd", "true", "false",
                                                        "type", "read", "command", "builtin", "set", "source"};
        // In bash a function takes the place of a program or ordinary builtin of the same name, so
        // judging a call by its name would judge the wrong code. Builtins have their own list
        // because some exist only inside the shell.
        if (core::process::find_program(f) || std::find(std::begin(builtins), std::end(builtins), f) != std::end(builtins))
            return true;
    }
    for (const auto& c : sh.commands) {
        std::size_t at = 0;
        const std::string name = ascii_lower(program_of(c, at));
        if (name.empty() || !c.runs) continue;
        // Quoting does not help here: for test -v 'a[$(cmd)]' bash expands the subscript itself
        // and runs cmd. printf joins the list only with -v, which makes it assign to a variable.
        if (std::find(std::begin(subscript_readers), std::end(subscript_readers), name) != std::end(subscript_readers) ||
            (name == "printf" && std::any_of(c.words.begin(), c.words.end(), [](const ShellWord& w) { return w.text == "-v"; })))
            for (std::size_t k = at + 1; k < c.words.size(); ++k)
                if (c.words[k].text != "]" && c.words[k].text.find('[') != std::string::npos) return true;
        // "git -C sub log -p" skips two words and stops at log, so the later -p is not seen as one
        // of git's own options. "git -c name=value log" is caught at -c.
        if (name == "git")
            for (std::size_t k = at + 1; k < c.words.size(); ++k) {
                const std::string& w = c.words[k].text;
                if (w == "-C") {
                    ++k;
                    continue;
                }
                if (w == "--no-pager" || w == "-P") continue;
                if (w.starts_with("-")) return true;
                break;
            }
        // Every word after xargs is compared by its base name, so /bin/sh counts as sh.
        if (name == "xargs")
            for (std::size_t k = at + 1; k < c.words.size(); ++k)
                if (std::find(std::begin(wrappers_of_stdin), std::end(wrappers_of_stdin),
                              ascii_lower(base_name(c.words[k].text))) != std::end(wrappers_of_stdin))
                    return true;
        // The table below matches only abbreviations, so this test is what catches "--set" written
        // in full.
        if (name == "date")
            for (std::size_t k = at + 1; k < c.words.size(); ++k)
                if (c.words[k].text.starts_with("--s")) return true;
        for (std::size_t k = at + 1; k < c.words.size(); ++k) {
            const std::string& w = c.words[k].text;
            if (!w.starts_with("--") || w.size() < 3) continue;
            // For "--co=gzip" the "=" is at 4, which leaves "co", the start of sort's
            // "compress-program". An option spelled in full is not shorter than its entry and so
            // does not match.
            const std::string opt = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
            for (const auto& [program, full] : long_options)
                if ((program.empty() || program == base_name(name)) && opt.size() < full.size() && full.starts_with(opt))
                    return true;
        }
    }
    for (const auto& sub : sh.substitutions)
        if (has_unread_forms(sub, depth + 1)) return true;
    return false;
}

// What one screening found. The defaults are the mildest answers, so screen() has to fill in every
// field.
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
    // The text is also searched as a whole, because a pattern such as ":(){" contains control
    // operators and would be split between single commands.
    s.dangerous = judge.dangerous || is_dangerous_command(judge.without_comments);
    s.unsure = judge.unsure;
    // Not read as bash reads it: asked for, and never taken for a write alone in "auto".
    if (has_unread_forms(command)) s.verdict = Verdict::Hold;
    s.reads_secret = judge.reads_secret;
    s.plain_texts = std::move(judge.plain_texts);
    return s;
}

}  // namespace

}  // namespace vorn::agent::screening

namespace vorn::agent {

using namespace screening;
using core::text::ascii_lower;

std::string strip_shell_comments(std::string_view text) { return read_shell(text).without_comments; }

std::vector<std::string> split_command_segments(std::string_view text) {
    std::vector<std::string> out;
    for (auto& command : read_shell(text).commands) out.push_back(std::move(command.raw));
    return out;
}

bool is_read_only_segment(std::string_view segment) {
    Judge judge;
    // A text that could not be read to its end is not read-only, since script() starts it at Hold.
    return judge.script(segment, 0) == Verdict::Read;
}

bool needs_approval(std::string_view command) {
    const Screened s = screen(command);
    return s.dangerous || s.unsure || s.verdict != Verdict::Read;
}

bool auto_approves(AuthMode mode, std::string_view command) {
    // Searches the text as given, comments included, and answers before any mode is considered.
    if (is_dangerous_command(command)) return false;
    const Screened s = screen(command);
    // Stands before the switch so that the Trusted mode cannot skip it.
    if (s.dangerous || s.unsure) return false;
    switch (mode) {
        case AuthMode::Ask: return s.verdict == Verdict::Read;
        case AuthMode::Trusted: return true;
        case AuthMode::Auto: break;
    }
    // Reads leave before the search for protected paths, so "cat /etc/hosts" runs unasked while
    // "cp a /etc/x" waits.
    if (s.verdict == Verdict::Read) return true;
    // The text as written and its unquoted words are both searched. The line feed between them
    // keeps a fragment from forming across the join.
    const std::string lowered = ascii_lower(command) + "\n" + ascii_lower(s.plain_texts);
    for (auto fragment : protected_fragments)
        if (contains(lowered, fragment)) return false;
    return s.verdict != Verdict::Hold;
}

bool needs_approval(std::string_view command, const ScreenPlace& place) {
    // The Judge keeps a pointer to this object, so it has to live until screen() returns.
    const SecretFiles secrets(place);
    const Screened s = screen(command, &secrets);
    return s.dangerous || s.unsure || s.reads_secret || s.verdict != Verdict::Read;
}

bool auto_approves(AuthMode mode, std::string_view command, const ScreenPlace& place) {
    // The Trusted mode skips the look for secret files but keeps the refusals of the overload
    // without a place.
    if (mode == AuthMode::Trusted) return auto_approves(mode, command);
    const SecretFiles secrets(place);
    if (screen(command, &secrets).reads_secret) return false;
    return auto_approves(mode, command);
}

}  // namespace vorn::agent
