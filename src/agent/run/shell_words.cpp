/*
 * Reads shell text the way bash would split it, without running or expanding anything, and reports
 * its commands, redirections, substitution bodies, here-document bodies and function names.
 * `read_shell` starts a Reader on the text; the Reader cuts it into tokens and asks a Grammar for
 * the role of each word it does not take as part of a redirection. `read_shell` then folds the
 * flat token list into commands, closing one at each operator or reserved word. Reader, Grammar
 * and the nested Readers for here-documents write into one shared ShellScript, and a form they
 * cannot follow clears its `complete`. The Reader's position moves forward and does not go back,
 * and the offsets kept for raw text and comments rely on that.
 */
#include "agent/run/shell_words.hpp"

#include "core/text/utf8.hpp"

#include <cstdint>
#include <utility>

namespace vorn::agent {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// Quotes, backslash, "$" and backquotes are missing from this list because they carry a word on:
// `a"b c"d` is one word. Callers that accept "<(", ">(" or `NAME=(` inside a word must test for
// them before asking this.
bool ends_word(char c) {
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

// The -1 for anything that is not a hex digit doubles as the end-of-digits test in `decode_ansi`.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Kind { Word, Op, Redirection };

// What a word is to the command it stands in.
enum class Role {
    Normal,    // a word of a simple command
    Data,      // read but not run: a for/select list, a case subject or pattern, [[ … ]], a function name
    Reserved,  // a reserved word ("if", "{", "time", "!", …)
    Function,  // the name of a function being defined
};

// `begin` and `end` are byte offsets into the text, `end` exclusive, so that raw command text can
// be cut out later. `op` is set for operators and redirections; for a redirection `word` is a copy
// of its target.
struct Token {
    Kind kind = Kind::Word;
    std::string op;
    ShellWord word;
    std::size_t begin = 0;
    std::size_t end = 0;
    Role role = Role::Normal;
};

// Where the reader is in bash's grammar: enough of it to know reserved words, case patterns and
// function definitions.
struct Grammar {
    // The stages of one case command. `case x in a) ls;; esac` is in Subject at "x", In at "in",
    // Patterns at "a" and Body after ")"; the ";;" leads back to Patterns, where "esac" closes the
    // command.
    enum class Case { Subject, In, Patterns, Body };

    bool start = true;         // the next word begins a command
    bool list = false;         // in a for/select list: data up to the next operator
    bool time_options = false; // just after "time": "-p" is its option
    bool function_name = false;  // after "function": the next word is a name
    bool closing_function_parens = false;  // after "NAME(": its ")" closes no subshell
    bool in_condition = false; // inside [[ … ]]
    std::vector<Case> cases;   // open case commands, innermost last
    int open = 0;              // "{", "if" and "do" not yet closed

    // The text ended: anything still open means bash would not run it as read.
    bool finished() const { return cases.empty() && open == 0 && !in_condition && !function_name; }

    bool in_patterns() const { return !cases.empty() && cases.back() == Case::Patterns; }

    void after_op(std::string_view op) {
        if (op == ";;" || op == ";&" || op == ";;&") {
            if (!cases.empty() && cases.back() == Case::Body) cases.back() = Case::Patterns;
        }
        // This covers the stages before "in" as well, so a line feed between `case x` and `in`
        // does not start a command. A ";;" handled just above has already moved to Patterns and
        // returns here too.
        if (in_patterns() || (!cases.empty() && cases.back() != Case::Body)) return;  // "|" between patterns
        list = false;
        time_options = false;
        if (op != ")") start = true;
    }

    // "NAME (" at the start of a command: a function definition. The name's token is marked so.
    bool function_parens(std::vector<Token>* toks, std::string_view s, std::size_t after) {
        // `previous_name` holds when the last word was a plain one at the start of a command, or
        // the name after "function". The scan for ")" only looks ahead: the Reader still has to
        // consume that ")" itself, and it clears `closing_function_parens` when it does. Without a
        // ")" after the blanks, the "(" is left to be read as a subshell.
        if (!previous_name) return false;
        std::size_t k = after;
        while (k < s.size() && is_blank(s[k])) ++k;
        if (k >= s.size() || s[k] != ')') return false;
        previous_name = false;
        if (toks && !toks->empty() && toks->back().kind == Kind::Word) toks->back().role = Role::Function;
        closing_function_parens = true;
        start = true;  // the body follows
        return true;
    }

    // The order of the tests matters: the innermost context decides first. Inside "[[" or a case
    // pattern a word like "if" is mere data, so those states are settled before reserved words are
    // looked up. This must be called for each ordinary word, even when no tokens are kept, because
    // later parentheses are judged by the state it leaves.
    Role word(const ShellWord& w, ShellScript& out) {
        // Bash knows a reserved word only when it is written bare: `"if"` or `\if` names a
        // command. Quoted and dynamic words therefore skip every comparison with a keyword.
        const bool plain = !w.quoted && !w.dynamic;
        const std::string& t = w.text;
        const bool was_start = start;
        previous_name = false;
        if (in_condition) {
            if (plain && t == "]]") in_condition = false;
            return Role::Data;
        }
        if (!cases.empty() && cases.back() == Case::Subject) {
            cases.back() = Case::In;
            return Role::Data;
        }
        if (!cases.empty() && cases.back() == Case::In) {
            // A word other than "in" leaves the stage as it is, so `finished()` would fail at the
            // end as well.
            if (plain && t == "in") cases.back() = Case::Patterns;
            else out.complete = false;
            return Role::Data;
        }
        if (in_patterns()) {
            if (plain && t == "esac" ) {
                cases.pop_back();
                start = false;
                return Role::Reserved;
            }
            return Role::Data;
        }
        if (function_name) {
            function_name = false;
            start = true;  // "{" or "(" of the body follows, with or without "()"
            previous_name = plain;
            return Role::Function;
        }
        if (list) return Role::Data;
        // `start` stays true after "time" and "-p", so in `time -p ls` the word "ls" still begins
        // a command.
        if (time_options && plain && t == "-p") return Role::Reserved;
        time_options = false;
        if (was_start && plain) {
            static constexpr std::string_view opening[] = {"!", "{", "if", "then", "else", "elif", "do", "while", "until"};
            static constexpr std::string_view closing[] = {"}", "fi", "done"};
            // These words leave `start` true, because a command, possibly another reserved word,
            // comes straight after them: `if ! ls` marks both "if" and "!".
            for (auto r : opening)
                if (t == r) {
                    // Just the words that have a closing partner in the list below are counted.
                    // `while a; do b; done` goes to 1 at "do" and back to 0 at "done"; counting
                    // "while" too would leave 1 over.
                    if (t == "{" || t == "if" || t == "do") ++open;
                    return Role::Reserved;
                }
            for (auto r : closing)
                if (t == r) {
                    // A closing word with nothing open brings the count to -1. The text is then
                    // marked incomplete at once, whatever follows.
                    if (--open < 0) out.complete = false;
                    start = false;
                    return Role::Reserved;
                }
            if (t == "time") {
                time_options = true;
                return Role::Reserved;
            }
            if (t == "for" || t == "select") {
                list = true;
                start = false;
                return Role::Reserved;
            }
            if (t == "case") {
                cases.push_back(Case::Subject);
                start = false;
                return Role::Reserved;
            }
            // Reached when the last clause has no ";;" before "esac", as in `case x in a) ls;
            // esac`: the stage is still Body, so the test under the patterns above did not see the
            // word.
            if (t == "esac") {
                if (!cases.empty()) cases.pop_back();
                else out.complete = false;
                start = false;
                return Role::Reserved;
            }
            if (t == "function") {
                function_name = true;
                return Role::Reserved;
            }
            if (t == "[[") {
                // From here to "]]" the words come back as data, and the Reader stops treating
                // "&", "|", "<", ">" and parentheses as shell operators.
                in_condition = true;
                start = false;
                return Role::Data;
            }
            if (t == "coproc" || t == "]]") {
                out.complete = false;  // not read here
                return Role::Reserved;
            }
        }
        start = false;
        // Just the first word of a command can be a function's name: in `echo f (` the "(" does
        // not open a definition.
        previous_name = was_start && plain;
        return Role::Normal;
    }

private:
    bool previous_name = false;  // the last word was a plain one that began a command
};

// A here-document announced on the current line. Its body begins after the next line feed, with
// the rest of the line still to be read in between, so it waits in `pending_`. `delimiter` has its
// quotes removed; `quoted` remembers that there were some, which turns expansion in the body off.
struct PendingDocument {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
};

// Nesting deeper than this is not read: the rest of the text is given up (incomplete).
constexpr int max_nesting = 64;

// One position, `i_`, moves through one text: each reading method starts at it and leaves it after
// what it took. Substitutions and arrays call `tokens` again on the same text, while a
// here-document body, being a separate string, gets a Reader of its own. The text is held as a
// view and must outlive the Reader.
class Reader {
public:
    // `nesting` and `substituting` carry on the levels of the reader whose here-document this is.
    Reader(std::string_view s, ShellScript& out, int nesting = 0, int substituting = 0)
        : s_(s), out_(out), nesting_(nesting), substituting_(substituting) {}

    // Reads tokens to the end of the text, or with `until_paren` to the ")" that closes an open
    // "$(" or "<(" (the position is then after it). False when the text ended first.
    //
    // Reserved words are known where bash knows them, at the start of a command: they are
    // marked so, the words of "for"/"select" lists, "case" subjects and patterns, "[[ … ]]"
    // and function names are marked as data, and a case pattern's ")" closes no parenthesis.
    bool tokens(bool until_paren, std::vector<Token>* toks) {
        int depth = 0;
        const std::size_t n = s_.size();
        // A Grammar of its own for each call: the text in `$(…)` starts a fresh command, whatever
        // "case" or "if" stands around it, and must be finished by its own ")".
        Grammar g;
        // The grammar hears of every operator emitted, even when `toks` is null, since the right
        // ")" can be found only with its state up to date.
        auto emit_op = [&](std::string op, std::size_t begin) {
            g.after_op(op);
            if (toks) toks->push_back(Token{Kind::Op, std::move(op), {}, begin, i_});
        };
        while (i_ < n) {
            const char c = s_[i_];
            const char next = i_ + 1 < n ? s_[i_ + 1] : '\0';
            const std::size_t begin = i_;
            if (is_blank(c) || c == '\r') {
                ++i_;
            } else if (c == '\\' && next == '\n') {
                i_ += 2;
            } else if (g.in_condition && (c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>')) {
                // In `[[ a < b ]]` the "<" compares two words; read as an operator of the shell it
                // would record a redirection from "b".
                ++i_;  // an operator of the conditional expression
            } else if (c == '\n') {
                ++i_;
                // Emitted before the bodies are read, so that the token's end lies just after the
                // line feed and a command's raw text does not take in the here-documents.
                emit_op("\n", begin);
                read_here_documents();
            } else if (c == '#') {
                std::size_t e = s_.find('\n', i_);
                if (e == std::string_view::npos) e = n;
                // A "#" is seen here just where a token could start; within a word, as in `a#b`,
                // `read_word` has already taken it. The range stops before the line feed, which is
                // read next as an operator and still ends the command.
                comments.emplace_back(i_, e);
                i_ = e;
            } else if (c == '(') {
                if (next == '(') {
                    // An arithmetic command: only the substitutions inside it run.
                    i_ += 2;
                    read_arithmetic();
                    g.start = false;
                    continue;
                }
                ++i_;
                // No `depth` is added, because the ")" after a pattern is handled below without
                // lowering it.
                if (g.in_patterns()) continue;  // "(pattern)"
                if (g.function_parens(toks, s_, i_)) {
                    emit_op("(", begin);
                    continue;
                }
                ++depth;
                emit_op("(", begin);
            } else if (c == ')') {
                ++i_;
                if (g.in_patterns()) {
                    g.cases.back() = Grammar::Case::Body;
                    emit_op(")", begin);
                    continue;
                }
                // This and the test for patterns come before the one for `until_paren`. In `$(f()
                // { ls; }; f)` the first ")" would otherwise be taken for the end of the
                // substitution.
                if (g.closing_function_parens) {
                    g.closing_function_parens = false;
                    emit_op(")", begin);
                    g.start = true;  // the body follows
                    continue;
                }
                if (until_paren && depth == 0) {
                    // The position is now past the ")", and no token is emitted for it;
                    // `substitution` relies on this when it cuts the body one byte shorter.
                    if (!g.finished()) out_.complete = false;
                    return true;
                }
                if (depth == 0) out_.complete = false;
                else --depth;
                emit_op(")", begin);
            } else if (c == ';') {
                std::string op = ";";
                // The longest form wins: ";;&" is tried before ";;", or its "&" would be read as a
                // background operator.
                if (next == ';') op = i_ + 2 < n && s_[i_ + 2] == '&' ? ";;&" : ";;";
                else if (next == '&') op = ";&";
                i_ += op.size();
                emit_op(op, begin);
            } else if (c == '&' && next == '>') {
                redirection(begin, toks);
            } else if (c == '&') {
                std::string op = next == '&' ? "&&" : "&";
                i_ += op.size();
                emit_op(op, begin);
            } else if (c == '|') {
                std::string op = next == '|' ? "||" : next == '&' ? "|&" : "|";
                i_ += op.size();
                emit_op(op, begin);
            } else if ((c == '<' || c == '>') && next != '(') {
                redirection(begin, toks);
            } else {
                ShellWord w;
                read_word(w);
                // In `2>f` the "2" touches the operator and belongs to it, while in `echo 2 >f`
                // the blank makes it an argument. The token then starts at the prefix, so the raw
                // text keeps it.
                const bool before_redirection =
                    i_ < n && (s_[i_] == '<' || s_[i_] == '>') && !(i_ + 1 < n && s_[i_ + 1] == '(');
                if (before_redirection && !w.quoted && !w.dynamic && is_descriptor_prefix(w.raw)) {
                    redirection(begin, toks);
                } else {
                    // Asked before the word is moved into its token, and also when there is no
                    // list to put it in.
                    const Role role = g.word(w, out_);
                    if (toks) {
                        Token t{Kind::Word, {}, std::move(w), begin, i_};
                        t.role = role;
                        toks->push_back(std::move(t));
                    }
                }
            }
        }
        if (!g.finished()) out_.complete = false;
        // Reaching the end is the normal finish for a whole text, but a failure for a caller that
        // was waiting for ")".
        return !until_paren;
    }

    // For the body of a here-document whose delimiter was not quoted: only "$…" forms and
    // backquotes mean something.
    void expansions_only() {
        // Quotes mean nothing in such a body, so "$" is read as within double quotes and `$'`
        // stays two plain characters. A backslash takes the next byte with it, so `\$(ls)` adds no
        // substitution. The words built are thrown away; what counts is what the reading adds to
        // `out_`.
        const std::size_t n = s_.size();
        while (i_ < n) {
            const char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == '$') {
                ShellWord ignored;
                read_dollar(ignored, true);
            } else if (c == '`') {
                ShellWord ignored;
                read_backquote(ignored);
            } else {
                ++i_;
            }
        }
    }

    // Offset pairs into this Reader's own text, end exclusive and in ascending order, including
    // comments inside substitutions. `read_shell` needs that order to cut them out in one pass.
    std::vector<std::pair<std::size_t, std::size_t>> comments;

private:
    // One level deeper; false (the text given up) past the limit.
    bool enter() {
        // On failure the level is taken back here, so a caller must return before it makes its
        // `Leave` guard. Moving the position to the end makes the enclosing loops stop too. A `$(`
        // costs two levels, one in `read_dollar` and one in `substitution`: 32 of them nested
        // reach 64, and the 33rd is refused.
        if (++nesting_ <= max_nesting) return true;
        --nesting_;
        out_.complete = false;
        i_ = s_.size();
        return false;
    }

    // Accepts `2` and `{fd}`. Three bytes is the shortest braced form, `{x}`; in it the first
    // character must be able to start a name, so `{1}` does not pass.
    static bool is_descriptor_prefix(std::string_view raw) {
        if (raw.empty()) return false;
        bool digits = true;
        for (char c : raw) digits = digits && is_digit(c);
        if (digits) return true;
        // {name}>file gives the descriptor a variable.
        if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}' || !is_name_start(raw[1])) return false;
        for (char c : raw.substr(1, raw.size() - 2))
            if (!is_name_char(c)) return false;
        return true;
    }

    void redirection(std::size_t begin, std::vector<Token>* toks) {
        // The first match wins, so each operator stands before any shorter one it begins with:
        // "<<<" and "<<-" before "<<", and all of them before "<".
        static constexpr std::string_view ops[] = {"<<<", "<<-", "<<", "<>", "<&", "<", ">>", ">|", ">&", ">", "&>>", "&>"};
        std::string op;
        for (auto candidate : ops)
            if (s_.substr(i_).starts_with(candidate)) {
                op = std::string(candidate);
                break;
            }
        i_ += op.size();
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
        ShellRedirection r;
        r.op = op;
        if (i_ < s_.size()) {
            const char c = s_[i_];
            // `> >(tee log)` has a target that itself begins with ">". Without this test the
            // character would count as the end of a word and the target would stay empty.
            const bool process = (c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(';
            if (!ends_word(c) || process) read_word(r.target);
        }
        if (op == ">&") {
            const std::string& t = r.target.text;
            std::size_t k = 0;
            while (k < t.size() && is_digit(t[k])) ++k;
            // Copies, closes or moves a descriptor and opens no file: "1", "-" and "3-" (one
            // digit, then a final "-") pass. `>& out` has no digits and counts as a write. So does
            // a dynamic target such as `>&$x`, because its value is not known here.
            const bool copy = !r.target.dynamic && !t.empty() && (t == "-" || k == t.size() || (k + 1 == t.size() && t[k] == '-'));
            r.writes = !copy;
        } else {
            r.writes = op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>";
        }
        // Queued even when no tokens are kept: a body inside `$(…)` must be skipped as a body, or
        // its lines would be read as commands.
        if (op == "<<" || op == "<<-") pending_.push_back(PendingDocument{r.target.text, op == "<<-", r.target.quoted});
        if (toks) {
            Token t;
            t.kind = Kind::Redirection;
            t.op = op;
            t.begin = begin;
            t.end = i_;
            t.word = r.target;
            toks->push_back(std::move(t));
            // Pushed together with its token, exactly one for one, so `read_shell` can pair them
            // by counting.
            redirections_.push_back(std::move(r));
        }
    }

    void read_here_documents() {
        // The bodies follow each other in the order of their operators: after `cat <<A <<B` comes
        // the one ending in A, then the one ending in B.
        auto pending = std::exchange(pending_, {});
        for (const auto& doc : pending) {
            std::string body;
            while (i_ < s_.size()) {
                std::size_t e = s_.find('\n', i_);
                const std::size_t line_end = e == std::string_view::npos ? s_.size() : e;
                std::string_view line = s_.substr(i_, line_end - i_);
                i_ = e == std::string_view::npos ? s_.size() : e + 1;
                // Just this copy loses its leading tabs for the comparison; the stored body keeps
                // them. If the delimiter does not come, the rest of the text is the body, and that
                // alone does not clear `complete`: bash runs such a command too, with a warning.
                std::string_view compared = line;
                if (doc.strip_tabs)
                    while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
                if (compared == doc.delimiter) break;
                body.append(line);
                body += '\n';
            }
            if (!doc.quoted) {
                if (nesting_ >= max_nesting) {
                    out_.complete = false;
                } else {
                    // `substituting_` is handed on so that a document inside `$(…)` does not list
                    // its substitutions again as outermost ones.
                    Reader inner(body, out_, nesting_ + 1, substituting_);
                    inner.expansions_only();
                }
            }
            // Moved away only now, because the inner Reader works on a view of `body`.
            out_.here_documents.push_back(std::move(body));
        }
    }

    // Collects one word in several forms at once: `raw` as it was written, `text` with the quotes
    // taken off, and `shape` with marks where the value depends on an expansion. It stops at the
    // character that ends the word and leaves that one to `tokens`. Quoted and unquoted pieces
    // that touch join up, so `a'b'"c"` has the text `abc`.
    void read_word(ShellWord& w) {
        const std::size_t n = s_.size();
        // These find unquoted brace and bracket expansions. `{a,b}` and `{1..3}` make the word
        // dynamic at the "}", because a "," or ".." came after the "{"; `{}` and `{a}` stay plain.
        // In the same way "[" alone is not enough, but `[ab]` is.
        bool brace_open = false, brace_list = false, bracket_open = false;
        while (i_ < n) {
            const char c = s_[i_];
            const char next = i_ + 1 < n ? s_[i_ + 1] : '\0';
            if ((c == '<' || c == '>') && next == '(') {
                const std::size_t b = i_;
                i_ += 2;
                substitution(b, w);
            } else if (c == '(' && is_array_assignment(w)) {
                read_array(w);
            } else if (ends_word(c)) {
                return;
            } else if (c == '\\') {
                if (next == '\n') {
                    i_ += 2;
                    continue;
                }
                // A single backslash counts as quoting: `\if` is no reserved word, and `<<\EOF`
                // has a body without expansion.
                w.quoted = true;
                if (i_ + 1 < n) {
                    w.raw.append(s_.substr(i_, 2));
                    w.add(next);
                    i_ += 2;
                } else {
                    w.raw += c;
                    w.add(c);
                    ++i_;
                }
            } else if (c == '\'') {
                w.quoted = true;
                std::size_t e = s_.find('\'', i_ + 1);
                if (e == std::string_view::npos) {
                    out_.complete = false;
                    w.raw.append(s_.substr(i_));
                    w.add(s_.substr(i_ + 1));
                    i_ = n;
                    return;
                }
                w.raw.append(s_.substr(i_, e - i_ + 1));
                w.add(s_.substr(i_ + 1, e - i_ - 1));
                i_ = e + 1;
            } else if (c == '"') {
                w.quoted = true;
                w.raw += c;
                ++i_;
                read_double(w);
            } else if (c == '$') {
                read_dollar(w, false);
            } else if (c == '`') {
                read_backquote(w);
            } else {
                if (c == '*' || c == '?') w.dynamic = true;
                if (c == '[') bracket_open = true;
                if (c == ']' && bracket_open) w.dynamic = true;
                if (c == '{') brace_open = true;
                if (brace_open && (c == ',' || (c == '.' && next == '.'))) brace_list = true;
                if (c == '}' && brace_list) w.dynamic = true;
                w.raw += c;
                // An unquoted wildcard stays itself in `text` but becomes a mark in `shape`. A
                // quoted one arrives through `add` from the branches above, which keeps `'*'`
                // apart from `*`.
                if (c == '*' || c == '?' || c == '[') {
                    w.text += c;
                    w.shape += shape_glob;
                } else {
                    w.add(c);
                }
                ++i_;
            }
        }
    }

    // NAME=( … ) or NAME+=( … ): the array's words are taken whole.
    static bool is_array_assignment(const ShellWord& w) {
        // Judged on the word read so far, when a "(" comes next. `a+=` loses "=" and then "+", and
        // the remaining `a` is a valid name, so the parenthesis belongs to the assignment and
        // opens no subshell.
        std::string_view r = w.raw;
        if (r.size() < 2 || r.back() != '=' || !is_name_start(r.front())) return false;
        r.remove_suffix(1);
        if (r.back() == '+') r.remove_suffix(1);
        for (char c : r)
            if (!is_name_char(c)) return false;
        return true;
    }

    void read_array(ShellWord& w) {
        if (!enter()) return;
        struct Leave {
            // Lowers the level again on every way out of the method. The same guard is used
            // wherever `enter` is.
            int& depth;
            ~Leave() { --depth; }
        } leave{nesting_};
        const std::size_t b = i_;
        ++i_;
        // With no list given, the elements are not kept one by one. The call finds the closing ")"
        // and records the substitutions met on the way, since those would run.
        if (!tokens(true, nullptr)) out_.complete = false;
        w.raw.append(s_.substr(b, i_ - b));
        w.text.append(s_.substr(b, i_ - b));
        w.shape += shape_any;
        w.dynamic = true;
    }

    void read_double(ShellWord& w) {
        const std::size_t n = s_.size();
        while (i_ < n) {
            const char c = s_[i_];
            if (c == '"') {
                w.raw += c;
                ++i_;
                return;
            }
            if (c == '\\' && i_ + 1 < n) {
                const char d = s_[i_ + 1];
                i_ += 2;
                // A backslash before a line feed joins the lines; neither byte reaches `raw` or
                // `text`.
                if (d == '\n') continue;
                w.raw += c;
                w.raw += d;
                // Within double quotes a backslash escapes just these four characters and the line
                // feed. `"\$"` gives `$`, while `"\n"` keeps both of its characters.
                if (d != '$' && d != '`' && d != '"' && d != '\\') w.add(c);
                w.add(d);
                continue;
            }
            if (c == '$') {
                read_dollar(w, true);
                continue;
            }
            if (c == '`') {
                read_backquote(w, true);
                continue;
            }
            w.raw += c;
            w.add(c);
            ++i_;
        }
        out_.complete = false;
    }

    // At "$": "$'…'", "$\"…\"", "$((…))", "$(…)", "${…}", "$name" and the special parameters;
    // any other "$" is itself.
    void read_dollar(ShellWord& w, bool in_double) {
        const std::size_t n = s_.size();
        if (!enter()) return;
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{nesting_};
        const std::size_t b = i_;
        const char d = i_ + 1 < n ? s_[i_ + 1] : '\0';
        if (!in_double && d == '\'') {
            w.quoted = true;
            i_ += 2;
            read_ansi(w);
            w.raw.append(s_.substr(b, i_ - b));
        } else if (!in_double && d == '"') {
            w.quoted = true;
            // `read_double` appends what it reads to `raw` itself, so just the opening is added
            // here. The other branches copy their whole slice afterwards.
            w.raw.append("$\"");
            i_ += 2;
            read_double(w);
        } else if (d == '(') {
            if (i_ + 2 < n && s_[i_ + 2] == '(') {
                i_ += 3;
                read_arithmetic();
                w.raw.append(s_.substr(b, i_ - b));
                w.shape += shape_any;
                w.dynamic = true;
            } else {
                i_ += 2;
                substitution(b, w);
            }
        } else if (d == '{') {
            out_.parameter_braces = true;
            i_ += 2;
            read_braces();
            w.raw.append(s_.substr(b, i_ - b));
            // ${NAME} is the variable; any other form (defaults, cuts, indirection) is any text.
            const std::string_view inside = s_.substr(b + 2, i_ > b + 3 ? i_ - b - 3 : 0);
            // For `${A}` at offset 0 the position is now 4, and 4 - 0 - 3 leaves a length of 1,
            // the "A". When the text ends right after "${" the position is 2 and the unsigned
            // difference would wrap, which the test above prevents.
            bool bare = !inside.empty() && is_name_start(inside[0]);
            for (char c : inside) bare = bare && is_name_char(c);
            if (bare) w.shape += std::string(1, shape_variable) + std::string(inside) + shape_end;
            else w.shape += shape_any;
            w.dynamic = true;
        } else if (is_name_start(d)) {
            i_ += 2;
            while (i_ < n && is_name_char(s_[i_])) ++i_;
            w.raw.append(s_.substr(b, i_ - b));
            w.shape += std::string(1, shape_variable) + std::string(s_.substr(b + 1, i_ - b - 1)) + shape_end;
            w.dynamic = true;
        } else if (is_digit(d) || (d != '\0' && std::string_view("@*#?-$!").find(d) != std::string_view::npos)) {
            // One character after the "$" is taken, as in the shell: `$10` is `$1` followed by a
            // "0".
            i_ += 2;
            w.raw.append(s_.substr(b, 2));
            w.shape += std::string(1, shape_variable) + d + shape_end;
            w.dynamic = true;
        } else {
            w.raw += '$';
            w.add('$');
            ++i_;
        }
    }

    // After "$(", "<(" or ">(" (b is where it began): the text up to the closing ")" runs.
    void substitution(std::size_t b, ShellWord& w) {
        if (!enter()) return;
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{nesting_};
        const std::size_t body = i_;
        // Only the outermost texts are kept: what is nested in them is read when they are.
        ++substituting_;
        const bool closed = tokens(true, nullptr);
        --substituting_;
        if (!closed) out_.complete = false;
        // Tested after the count has been lowered, so it tells what surrounds this substitution.
        // For `$(a $(b))` the inner one finds a count of 1 and is not listed; the outer one finds
        // 0 and adds `a $(b)`. The -1 leaves out the closing ")".
        if (substituting_ == 0) out_.substitutions.emplace_back(s_.substr(body, (closed ? i_ - 1 : i_) - body));
        w.raw.append(s_.substr(b, i_ - b));
        w.shape += shape_any;
        w.dynamic = true;
    }

    // Inside double quotes a backslash before '"' is dropped from the body too.
    void read_backquote(ShellWord& w, bool in_double = false) {
        const std::size_t n = s_.size();
        const std::size_t b = i_;
        ++i_;
        std::string body;
        const std::string_view escaped = in_double ? std::string_view("$`\\\"") : std::string_view("$`\\");
        while (i_ < n && s_[i_] != '`') {
            // One level of escaping is taken off, because the shell does so before it runs the
            // text: a body written as "echo \`pwd\`" is stored with bare backquotes around "pwd",
            // ready to be read as a script of its own.
            if (s_[i_] == '\\' && i_ + 1 < n && escaped.find(s_[i_ + 1]) != std::string_view::npos) {
                body += s_[i_ + 1];
                i_ += 2;
                continue;
            }
            body += s_[i_];
            ++i_;
        }
        if (i_ >= n) out_.complete = false;
        else ++i_;
        if (substituting_ == 0) out_.substitutions.push_back(std::move(body));
        w.raw.append(s_.substr(b, i_ - b));
        w.shape += shape_any;
        w.dynamic = true;
    }

    // After "$((" or "((": up to the closing "))"; substitutions inside still run.
    void read_arithmetic() {
        const std::size_t n = s_.size();
        int depth = 0;
        while (i_ < n) {
            const char c = s_[i_];
            ShellWord ignored;
            if (c == '$') {
                read_dollar(ignored, true);
            } else if (c == '`') {
                read_backquote(ignored);
            } else if (c == '(') {
                ++depth;
                ++i_;
            } else if (c == ')') {
                ++i_;
                if (depth > 0) {
                    --depth;
                    continue;
                }
                // `$((ls); pwd)` is a subshell within a substitution, yet it begins like
                // arithmetic. Its first ")" has no second one beside it, so the text is marked
                // incomplete rather than read wrongly.
                if (i_ < n && s_[i_] == ')') ++i_;
                else out_.complete = false;
                return;
            } else {
                ++i_;
            }
        }
        out_.complete = false;
    }

    // After "${": up to its closing "}".
    void read_braces() {
        const std::size_t n = s_.size();
        int depth = 0;
        while (i_ < n) {
            const char c = s_[i_];
            ShellWord ignored;
            if (c == '\\') {
                i_ += 2;
            } else if (c == '\'') {
                std::size_t e = s_.find('\'', i_ + 1);
                i_ = e == std::string_view::npos ? n : e + 1;
                if (e == std::string_view::npos) out_.complete = false;
            } else if (c == '"') {
                ++i_;
                read_double(ignored);
            } else if (c == '$') {
                read_dollar(ignored, true);
            } else if (c == '`') {
                read_backquote(ignored);
            } else {
                ++i_;
                // Counts bare braces inside: in `${x:-{a}}` the depth goes to 1 and back to 0, and
                // the second "}" ends the form. Quoted and escaped braces are skipped by the
                // branches above and do not count.
                if (c == '{') ++depth;
                if (c == '}') {
                    if (depth == 0) return;
                    --depth;
                }
            }
        }
        out_.complete = false;
    }

    // The body of $'…' (after the opening quote): it ends at the first "'" that no backslash
    // takes (a backslash always pairs with the next byte), and only then is it decoded.
    void read_ansi(ShellWord& w) {
        const std::size_t n = s_.size();
        std::size_t e = i_;
        while (e < n && s_[e] != '\'') e += s_[e] == '\\' ? 2 : 1;
        // The scan steps two bytes over a backslash, so a text ending in one leaves `e` at n + 1;
        // hence ">=" and not "==".
        if (e >= n) {
            out_.complete = false;
            w.add(decode_ansi(s_.substr(i_)));
            i_ = n;
            return;
        }
        // A NUL byte ends the value, as it ends a C string.
        const std::string decoded = decode_ansi(s_.substr(i_, e - i_));
        // Handing over the C string does the cutting: `$'a\0b'` decodes to three bytes, and just
        // "a" is added.
        w.add(decoded.c_str());
        i_ = e + 1;
    }

    static std::string decode_ansi(std::string_view b) {
        std::string out;
        const std::size_t n = b.size();
        std::size_t i = 0;
        while (i < n) {
            if (b[i] != '\\' || i + 1 >= n) {
                out += b[i++];
                continue;
            }
            const char e = b[i + 1];
            i += 2;
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case 'e':
                case 'E': out += '\x1b'; break;
                case '\\':
                case '\'':
                case '"':
                case '?': out += e; break;
                case 'c':
                    if (i >= n) {
                        out += "\\c";  // nothing to control: kept as written
                    } else {
                        const char c = b[i++];
                        // "\c\\" takes both backslashes.
                        if (c == '\\' && i < n && b[i] == '\\') ++i;
                        // Keeps the low five bits: "A" is 0x41, so `\cA` gives the byte 1.
                        out += static_cast<char>(c & 0x1f);
                    }
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    // The most digits each form takes: `\x414` is "A" (4 * 16 + 1 = 65) followed
                    // by a plain "4". Eight hex digits fill 32 bits exactly, so `v` cannot
                    // overflow.
                    const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    std::uint32_t v = 0;
                    int k = 0;
                    while (k < most && i < n && hex_value(b[i]) >= 0) {
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(b[i++]));
                        ++k;
                    }
                    if (k == 0) {
                        out += '\\';
                        out += e;
                    } else if (e == 'x') {
                        out += static_cast<char>(v);
                    } else {
                        core::text::append_utf8(out, static_cast<char32_t>(v));
                    }
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && i < n && b[i] >= '0' && b[i] <= '7'; ++k)
                            v = v * 8 + static_cast<std::uint32_t>(b[i++] - '0');
                        // Up to three octal digits are read: `\101` is 64 + 1 = 65, "A". `\777` is
                        // 511, more than a byte holds, and is cut to 255.
                        out += static_cast<char>(v & 0xff);
                    } else {
                        out += '\\';
                        out += e;
                    }
            }
        }
        return out;
    }

public:
    std::vector<ShellRedirection> redirections_;  // in the order of their tokens

private:
    std::string_view s_;
    ShellScript& out_;
    int nesting_ = 0;
    int substituting_ = 0;  // open "$(", "<(", ">(" around the position
    std::size_t i_ = 0;
    std::vector<PendingDocument> pending_;
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The function defined at `name` calls itself in a pipeline or in the background: a fork bomb
// under whatever name. Its body is the compound command after the name (and its "()").
bool function_fans_out(const std::vector<Token>& toks, std::size_t name) {
    const std::string& fn = toks[name].word.text;
    // Steps over "()" and line feeds to the body. When the body is a subshell, its "(" is skipped
    // here too, so the ")" that ends it takes `depth` to -1 below; that is why the loop stops at
    // "<= 0".
    std::size_t k = name + 1;
    while (k < toks.size() && toks[k].kind == Kind::Op && (toks[k].op == "(" || toks[k].op == ")" || toks[k].op == "\n")) ++k;
    if (k >= toks.size()) return false;
    const bool braces = toks[k].kind == Kind::Word && toks[k].role == Role::Reserved && toks[k].word.text == "{";
    int depth = 0;
    bool calls = false, fans = false, at_start = true;
    for (; k < toks.size(); ++k) {
        const Token& t = toks[k];
        if (t.kind == Kind::Op) {
            if (!braces && t.op == "(") ++depth;
            if (!braces && t.op == ")" && --depth <= 0) break;
            if (t.op == "|" || t.op == "|&" || t.op == "&") fans = true;
            at_start = true;
            continue;
        }
        if (t.kind != Kind::Word) continue;
        if (t.role == Role::Reserved) {
            if (braces && t.word.text == "{") ++depth;
            if (braces && t.word.text == "}" && --depth <= 0) break;
            at_start = true;
            continue;
        }
        // Just a word in command position counts, so `echo f | cat` inside `f` is no call. In
        // `f(){ f|f& };f` the first "f" after "{" sets `calls`, and the "|" sets `fans`.
        if (t.role == Role::Normal && at_start && t.word.text == fn) calls = true;
        at_start = false;
    }
    // The two are noted separately: a body that calls itself in one command and has a pipeline in
    // another also gives true.
    return calls && fans;
}

}  // namespace

ShellScript read_shell(std::string_view text) {
    ShellScript out;
    Reader reader(text, out);
    std::vector<Token> tokens;
    reader.tokens(false, &tokens);

    ShellCommand current;
    // `begin` is npos while the command being built has no token yet; the first one sets it, and
    // each further one moves `end`.
    std::size_t begin = std::string_view::npos, end = 0;
    std::size_t redirection = 0;
    auto finish = [&] {
        // Words are not required: in `done < list` the redirection stands alone after a reserved
        // word and is still reported, as a command without words.
        if (!current.words.empty() || !current.redirections.empty()) {
            current.raw = std::string(trim_blanks(text.substr(begin, end - begin)));
            out.commands.push_back(std::move(current));
        }
        current = ShellCommand{};
        begin = std::string_view::npos;
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        auto& t = tokens[k];
        if (t.kind == Kind::Op || (t.kind == Kind::Word && t.role == Role::Reserved)) {
            finish();
            continue;
        }
        if (t.kind == Kind::Word) {
            const bool runs = t.role == Role::Normal;
            // Words that run and words that are data do not share a command, so `runs` holds for
            // all the words of an entry.
            if (runs != current.runs && !current.words.empty()) finish();
            current.runs = runs;
            if (t.role == Role::Function) {
                out.functions.push_back(t.word.text);
                // Must come before the word is moved out below, since the check compares against
                // this token's text. The tokens after it are still whole, and the check looks only
                // forward.
                if (function_fans_out(tokens, k)) out.fork_bomb = true;
            }
        }
        if (begin == std::string_view::npos) begin = t.begin;
        end = t.end;
        if (t.kind == Kind::Word) current.words.push_back(std::move(t.word));
        else current.redirections.push_back(reader.redirections_[redirection++]);
    }
    finish();

    std::size_t from = 0;
    // Copies the stretches between comments. The line feed after each comment stays, so the lines
    // keep their division, and a "#" line in a here-document stays too, since bodies are not split
    // into tokens of this text.
    for (auto [b, e] : reader.comments) {
        out.without_comments.append(text.substr(from, b - from));
        from = e;
    }
    out.without_comments.append(text.substr(from));
    return out;
}

}  // namespace vorn::agent
