#include "agent/run/screen.hpp"

#include <algorithm>
#include <array>

#include "core/text/text.hpp"

namespace vorn::agent {

namespace {

using core::text::ascii_lower;

constexpr std::array<std::string_view, 11> dangerous_patterns{
    "rm -rf /", "rm -fr /", "rm -r /", "rm -rf /*", "mkfs", "dd if=", ":(){", "fork bomb",
    "diskutil erase", "format c:", "rd /s /q c:\\"};

// Programs that only read. Launchers (open, xdg-open, invoke-item, cmd … start) and awk, whose
// program text can run commands or write files, are not among them.
constexpr std::array<std::string_view, 37> read_only_programs{
    "ls",      "pwd",     "cat",      "head",     "tail",     "wc",  "stat", "file",  "which", "whereis",
    "echo",    "printf",  "date",     "uname",    "whoami",   "id",  "printenv", "grep", "rg", "cut",
    "uniq",    "diff",    "true",     "false",    "dirname",  "basename", "realpath", "readlink", "du", "df",
    "ps",      "tree",    "nl",       "type",     "cd",       "pushd", "popd"};

constexpr std::array<std::string_view, 7> read_only_git{"log", "diff", "show", "status", "branch", "remote",
                                                        "rev-parse"};

constexpr std::array<std::string_view, 15> destructive_programs{
    "rm", "rd", "del", "kill", "rmdir", "chmod", "chown", "chgrp", "pkill", "reboot", "scutil", "killall",
    "shutdown", "defaults", "launchctl"};

constexpr std::array<std::string_view, 5> destructive_git{"push", "reset", "clean", "restore", "checkout"};

constexpr std::array<std::string_view, 6> protected_fragments{"/system", "/library/", "/etc/", "/usr/",
                                                              "\\windows\\", "c:\\windows"};

constexpr std::array<std::string_view, 7> wrappers{"env", "time", "nice", "nohup", "stdbuf", "command", "timeout"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The characters the shell itself separates words with. Tokens are split only there, so a
// word the shell keeps whole (one holding a no-break space, say) is never taken apart here.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> tokens_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// ---- quote tracking ----

enum class Where {
    Active,   // outside quotes and not taken by a backslash: the character means something
    Escaped,  // taken by a backslash (or the backslash itself)
    Single,   // inside '…' (or $'…'), quote characters included
    Double,   // inside "…", quote characters included
};

// Calls fn(index, where) for each byte. Outside quotes and inside double quotes and $'…' a
// backslash takes the next byte with it; inside '…' only the closing quote is special.
template <class Fn>
void scan(std::string_view s, Fn&& fn) {
    enum class State { None, Single, Ansi, Double } state = State::None;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (state) {
            case State::None:
                if (c == '\\') {
                    fn(i, Where::Escaped);
                    if (i + 1 < s.size()) fn(++i, Where::Escaped);
                } else if (c == '\'') {
                    state = State::Single;
                    fn(i, Where::Single);
                } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
                    state = State::Ansi;
                    fn(i, Where::Single);
                    fn(++i, Where::Single);
                } else if (c == '"') {
                    state = State::Double;
                    fn(i, Where::Double);
                } else {
                    fn(i, Where::Active);
                }
                break;
            case State::Single:
                fn(i, Where::Single);
                if (c == '\'') state = State::None;
                break;
            case State::Ansi:
                fn(i, Where::Single);
                if (c == '\\' && i + 1 < s.size()) fn(++i, Where::Single);
                else if (c == '\'') state = State::None;
                break;
            case State::Double:
                fn(i, Where::Double);
                if (c == '\\' && i + 1 < s.size()) fn(++i, Where::Double);
                else if (c == '"') state = State::None;
                break;
        }
    }
}

// ---- programs ----

std::string token_name(std::string_view token) {
    std::size_t slash = token.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? token : token.substr(slash + 1);
    while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
    return std::string(name);
}

bool is_assignment(std::string_view token) {
    return contains(token, "=") && token.front() != '-' && token.front() != '=';
}

struct Program {
    std::optional<std::string> name;
    bool assignment = false;  // an assignment word was passed (directly or after a wrapper)
};

Program program_of(std::string_view segment) {
    Program out;
    auto tokens = tokens_of(segment);
    std::size_t i = 0;
    while (i < tokens.size() && is_assignment(tokens[i])) {
        out.assignment = true;
        ++i;
    }
    if (i == tokens.size()) return out;
    std::string name = token_name(tokens[i]);
    if (name.empty()) return out;
    int passed = 0;
    while (in(wrappers, name) && passed < 4) {
        ++passed;
        const std::string wrapper = name;
        ++i;
        bool found = false;
        while (i < tokens.size()) {
            std::string_view t = tokens[i];
            if (t.front() == '-') {
                if (wrapper == "env" && (t == "-u" || t == "-C")) ++i;
                ++i;
                continue;
            }
            if (wrapper == "timeout" && t.find_first_not_of("0123456789.") == std::string_view::npos) {
                ++i;
                continue;
            }
            if (is_assignment(t)) {
                out.assignment = true;
                ++i;
                continue;
            }
            found = true;
            break;
        }
        if (!found) return out;
        name = token_name(tokens[i]);
        if (name.empty()) return out;
    }
    out.name = std::move(name);
    return out;
}

// The index of the git subcommand among the tokens, or nullopt.
std::optional<std::size_t> git_subcommand_index(const std::vector<std::string_view>& tokens) {
    std::size_t i = 0;
    while (i < tokens.size() && ascii_lower(token_name(tokens[i])) != "git") ++i;
    if (i == tokens.size()) return std::nullopt;
    for (++i; i < tokens.size(); ++i)
        if (tokens[i].front() != '-') return i;
    return std::nullopt;
}

bool is_short_cluster(std::string_view t) { return t.size() >= 2 && t[0] == '-' && t[1] != '-'; }

// uniq IN OUT writes OUT: more than one operand (option values skipped).
bool uniq_has_output(const std::vector<std::string_view>& tokens, std::size_t first) {
    std::size_t operands = 0;
    bool end_of_options = false;
    for (std::size_t i = first; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        if (end_of_options || t == "-" || t.front() != '-') {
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
        } else if (t.front() == '-') {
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

// ---- sed ----

// Shell words with their quotes removed; nullopt for an unterminated quote. A word that holds
// an unquoted glob character or an expansion outside single quotes is reported, since what
// the shell makes of it is not known here.
struct Word {
    std::string text;
    bool unknown = false;
};

std::optional<std::vector<Word>> shell_words(std::string_view s) {
    std::vector<Word> out;
    Word current;
    bool in_word = false;
    std::size_t i = 0;
    auto finish = [&] {
        if (in_word) out.push_back(std::move(current));
        current = Word{};
        in_word = false;
    };
    while (i < s.size()) {
        char c = s[i];
        if (is_blank(c)) {
            finish();
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 < s.size()) current.text += s[i + 1];
            i += 2;
        } else if (c == '\'') {
            std::size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            current.text.append(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= s.size()) return std::nullopt;
                char d = s[i];
                if (d == '"') break;
                if (d == '$' || d == '`') current.unknown = true;
                if (d == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
                    current.text += s[i + 1];
                    i += 2;
                    continue;
                }
                current.text += d;
                ++i;
            }
            ++i;
        } else {
            if (std::string_view("$`*?[{").find(c) != std::string_view::npos) current.unknown = true;
            current.text += c;
            ++i;
        }
    }
    finish();
    return out;
}

bool sed_space(char c) { return c == ' ' || c == '\t'; }

// A bracket expression starting at s[i] == '['; returns the index after its ']'.
std::optional<std::size_t> skip_bracket(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '^') ++j;
    if (j < s.size() && s[j] == ']') ++j;
    while (j < s.size()) {
        char c = s[j];
        if (c == '\\' || c == '\n') return std::nullopt;
        if (c == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
            char kind = s[j + 1];
            std::size_t close = s.find(std::string{kind, ']'}, j + 2);
            if (close == std::string_view::npos) return std::nullopt;
            j = close + 2;
            continue;
        }
        if (c == ']') return j + 1;
        ++j;
    }
    return std::nullopt;
}

// An address at s[i]: a number, "$" or "/regex/"; returns the index after it, or nullopt.
std::optional<std::size_t> sed_address(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] >= '0' && s[i] <= '9') {
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i;
    }
    if (s[i] == '$') return i + 1;
    if (s[i] != '/') return std::nullopt;
    std::size_t j = i + 1;
    while (j < s.size()) {
        char c = s[j];
        if (c == '/') return j + 1;
        if (c == '\n') return std::nullopt;
        if (c == '\\') {
            if (j + 1 >= s.size() || s[j + 1] == '\n') return std::nullopt;
            j += 2;
            continue;
        }
        if (c == '[') {
            auto after = skip_bracket(s, j);
            if (!after) return std::nullopt;
            j = *after;
            continue;
        }
        ++j;
    }
    return std::nullopt;
}

// True for scripts made only of addresses (and ranges of them) and the commands p, q, d, =.
bool sed_script_reads(std::string_view s) {
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (sed_space(s[i]) || s[i] == '\n' || s[i] == ';')) ++i;
        if (i >= s.size()) return true;
        if (auto a = sed_address(s, i)) {
            i = *a;
            while (i < s.size() && sed_space(s[i])) ++i;
            if (i < s.size() && s[i] == ',') {
                ++i;
                while (i < s.size() && sed_space(s[i])) ++i;
                auto b = sed_address(s, i);
                if (!b) return false;
                i = *b;
            }
            while (i < s.size() && sed_space(s[i])) ++i;
        }
        if (i >= s.size() || std::string_view("pqd=").find(s[i]) == std::string_view::npos) return false;
        ++i;
        while (i < s.size() && sed_space(s[i])) ++i;
        if (i < s.size() && s[i] != ';' && s[i] != '\n') return false;
    }
}

// sed reads only without in-place editing, script files or unknown options, and with scripts
// that only select and print lines.
bool sed_reads(std::string_view segment) {
    auto words = shell_words(segment);
    if (!words) return false;
    std::size_t i = 0;
    while (i < words->size() && ascii_lower(token_name((*words)[i].text)) != "sed") ++i;
    if (i == words->size()) return false;
    std::vector<std::string> scripts;
    std::vector<std::string> operands;
    bool end_of_options = false;
    const auto& w = *words;
    for (++i; i < w.size(); ++i) {
        if (w[i].unknown) return false;
        const std::string& t = w[i].text;
        if (end_of_options || t == "-" || t.empty() || t.front() != '-') {
            operands.push_back(t);
            continue;
        }
        if (t == "--") {
            end_of_options = true;
            continue;
        }
        if (t.starts_with("--")) {
            std::string_view body = std::string_view(t).substr(2);
            std::size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            if (name == "expression" || name == "line-length") {
                std::string value;
                if (eq != std::string_view::npos) {
                    value = std::string(body.substr(eq + 1));
                } else {
                    if (i + 1 >= w.size() || w[i + 1].unknown) return false;
                    value = w[++i].text;
                }
                if (name == "expression") scripts.push_back(std::move(value));
                continue;
            }
            static constexpr std::array<std::string_view, 10> plain{
                "quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix", "debug",
                "sandbox", "zero-terminated"};
            if (eq == std::string_view::npos && in(plain, name)) continue;
            return false;  // --in-place, --file and anything not known
        }
        for (std::size_t j = 1; j < t.size(); ++j) {
            char c = t[j];
            if (c == 'n' || c == 'E' || c == 'r' || c == 's' || c == 'u' || c == 'z') continue;
            if (c == 'e' || c == 'l') {
                std::string value = t.substr(j + 1);
                if (value.empty()) {
                    if (i + 1 >= w.size() || w[i + 1].unknown) return false;
                    value = w[++i].text;
                }
                if (c == 'e') scripts.push_back(std::move(value));
                break;
            }
            return false;  // -i…, -f and anything not known
        }
    }
    if (scripts.empty()) {
        if (operands.empty()) return false;
        scripts.push_back(operands.front());
    }
    return std::all_of(scripts.begin(), scripts.end(), [](const std::string& s) { return sed_script_reads(s); });
}

// ---- whole commands ----

bool is_word_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || is_blank(s[i]) || std::string_view(";&|<>()\r").find(s[i]) != std::string_view::npos;
}

// Every unquoted ">" is an output redirection, except a descriptor copy or close (">&N", ">&-").
bool has_output_redirection(std::string_view text) {
    bool found = false;
    std::size_t skip_to = 0;
    scan(text, [&](std::size_t i, Where where) {
        if (found || i < skip_to || where != Where::Active || text[i] != '>') return;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '&') {
            ++j;
            std::size_t k = j;
            if (k < text.size() && text[k] == '-') {
                ++k;
            } else {
                while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
            }
            if (k > j && is_word_boundary(text, k)) {
                skip_to = k;
                return;
            }
        }
        found = true;
    });
    return found;
}

// "$(", a backquote, "<(" and ">(" anywhere (another shell may read a quoted text); "${"
// outside single quotes.
bool has_substitution(std::string_view text) {
    if (contains(text, "$(") || contains(text, "`") || contains(text, "<(") || contains(text, ">(")) return true;
    bool found = false;
    scan(text, [&](std::size_t i, Where where) {
        if (where != Where::Single && text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') found = true;
    });
    return found;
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

std::string strip_shell_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t skip_to_line_end = std::string_view::npos;  // set while inside a comment
    scan(text, [&](std::size_t i, Where where) {
        char c = text[i];
        if (skip_to_line_end != std::string_view::npos) {
            if (c != '\n') return;
            skip_to_line_end = std::string_view::npos;
            out += c;
            return;
        }
        if (where == Where::Active && c == '#') {
            bool starts_word = i == 0 || is_blank(text[i - 1]) || text[i - 1] == ';' || text[i - 1] == '&' ||
                               text[i - 1] == '|';
            if (starts_word) {
                skip_to_line_end = i;
                return;
            }
        }
        out += c;
    });
    return out;
}

std::vector<std::string> split_command_segments(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    auto finish = [&] {
        std::string_view t = trim_blanks(current);
        if (!t.empty()) out.emplace_back(t);
        current.clear();
    };
    std::size_t skip_next = std::string_view::npos;
    scan(text, [&](std::size_t i, Where where) {
        if (i == skip_next) return;
        char c = text[i];
        if (where == Where::Active) {
            char prev = i > 0 ? text[i - 1] : '\0';
            char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (c == ';' || c == '\n') {
                finish();
                return;
            }
            // ">&", "<&", "&>" and ">|" are redirections, not separators.
            bool redirection = (c == '&' && (prev == '>' || prev == '<' || next == '>')) || (c == '|' && prev == '>');
            if ((c == '&' || c == '|') && !redirection) {
                finish();
                if (next == c) skip_next = i + 1;
                return;
            }
        }
        current += c;
    });
    finish();
    return out;
}

std::optional<std::string> segment_program_name(std::string_view segment) { return program_of(segment).name; }

std::optional<std::string> git_subcommand(std::string_view segment) {
    auto tokens = tokens_of(segment);
    auto index = git_subcommand_index(tokens);
    if (!index) return std::nullopt;
    return ascii_lower(tokens[*index]);
}

bool segment_writes_files(std::string_view program, std::string_view segment) {
    const std::string lowered = ascii_lower(segment);
    const auto tokens = tokens_of(lowered);
    auto any = [&](auto pred) { return std::any_of(tokens.begin(), tokens.end(), pred); };
    if (program == "tee") return true;
    if (program == "find")
        return any([](std::string_view t) {
            return t == "-ok" || t == "-exec" || t == "-okdir" || t == "-delete" || t == "-execdir" || t == "-fls" ||
                   t.starts_with("-fprint");
        });
    if (program == "sort")
        return any([](std::string_view t) {
            return (is_short_cluster(t) && contains(t, "o")) || t.starts_with("--o");
        });
    if (program == "uniq") {
        std::size_t first = 0;
        while (first < tokens.size() && token_name(tokens[first]) != "uniq") ++first;
        return uniq_has_output(tokens, first + 1);
    }
    // tree -o FILE writes the listing, and -R (with -H) writes a page into every folder; the
    // letters are read as written.
    if (program == "tree") {
        auto written = tokens_of(segment);
        return std::any_of(written.begin(), written.end(), [](std::string_view t) {
            return (is_short_cluster(t) && (contains(t, "o") || contains(t, "R"))) || t.starts_with("--o");
        });
    }
    if (program == "rg") return any([](std::string_view t) { return t.starts_with("--pre"); });
    // file -C compiles a magic file into the current folder.
    if (program == "file") {
        auto written = tokens_of(segment);
        return std::any_of(written.begin(), written.end(), [](std::string_view t) {
            return (is_short_cluster(t) && contains(t, "C")) || t == "--compile";
        });
    }
    if (program == "git") return any([](std::string_view t) { return t.starts_with("--out"); });
    return false;
}

bool is_read_only_segment(std::string_view segment) {
    Program program = program_of(segment);
    if (program.assignment) return false;
    if (!program.name) return true;
    const std::string name = ascii_lower(*program.name);
    if (segment_writes_files(name, segment)) return false;
    if (name == "cmd" || name == "cmd.exe") return false;
    if (name == "find" || name == "sort") return true;
    if (name == "git") {
        const std::string lowered = ascii_lower(segment);
        auto tokens = tokens_of(lowered);
        auto index = git_subcommand_index(tokens);
        if (!index) return false;
        std::string_view sub = tokens[*index];
        if (!in(read_only_git, sub)) return false;
        if (sub == "branch") return git_branch_lists(tokens, *index);
        if (sub == "remote") return git_remote_reads(tokens, *index);
        return true;
    }
    if (name == "sed") return sed_reads(segment);
    return in(read_only_programs, name);
}

bool needs_approval(std::string_view command) {
    const std::string text = strip_shell_comments(command);
    if (is_dangerous_command(text)) return true;
    if (has_output_redirection(text)) return true;
    if (has_substitution(text)) return true;
    for (const auto& segment : split_command_segments(text))
        if (!is_read_only_segment(segment)) return true;
    return false;
}

namespace {

// The texts run by substitutions: after "$(", "<(" or ">(" up to the matching ")", and between
// backquotes; found anywhere, quotes included.
std::vector<std::string_view> substitution_bodies(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`') {
            std::size_t end = text.find('`', i + 1);
            if (end == std::string_view::npos) end = text.size();
            out.push_back(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (text[i] == '(' && i > 0 && (text[i - 1] == '$' || text[i - 1] == '<' || text[i - 1] == '>')) {
            int depth = 1;
            std::size_t j = i + 1;
            for (; j < text.size() && depth > 0; ++j) {
                if (text[j] == '(') ++depth;
                if (text[j] == ')') --depth;
            }
            std::size_t end = depth == 0 ? j - 1 : text.size();
            out.push_back(text.substr(i + 1, end - i - 1));
        }
    }
    return out;
}

// True when a segment of the text, or of a substitution inside it, runs a destructive program
// or git subcommand.
bool runs_destructive(std::string_view text, int depth) {
    for (const auto& segment : split_command_segments(strip_shell_comments(text))) {
        auto name = segment_program_name(segment);
        if (!name) continue;
        std::string program = ascii_lower(*name);
        if (in(destructive_programs, program)) return true;
        if (program == "git") {
            auto sub = git_subcommand(segment);
            if (sub && in(destructive_git, *sub)) return true;
        }
    }
    if (depth >= 8) return false;
    for (auto body : substitution_bodies(text))
        if (runs_destructive(body, depth + 1)) return true;
    return false;
}

}  // namespace

bool auto_approves(AuthMode mode, std::string_view command) {
    if (is_dangerous_command(command)) return false;
    switch (mode) {
        case AuthMode::Ask: return !needs_approval(command);
        case AuthMode::Trusted: return true;
        case AuthMode::Auto: break;
    }
    if (!needs_approval(command)) return true;
    const std::string lowered = ascii_lower(command);
    for (auto fragment : protected_fragments)
        if (contains(lowered, fragment)) return false;
    // The destructive programs are looked for inside substitutions too: «cat <(rm -r x)» is one
    // segment whose program is cat.
    return !runs_destructive(command, 0);
}

}  // namespace vorn::agent
