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
bool ends_word(char c) {
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Kind { Word, Op, Redirection };

struct Token {
    Kind kind = Kind::Word;
    std::string op;
    ShellWord word;
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct PendingDocument {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
};

// Nesting deeper than this is not read: the rest of the text is given up (incomplete).
constexpr int max_nesting = 64;

class Reader {
public:
    // `nesting` and `substituting` carry on the levels of the reader whose here-document this is.
    Reader(std::string_view s, ShellScript& out, int nesting = 0, int substituting = 0)
        : s_(s), out_(out), nesting_(nesting), substituting_(substituting) {}

    // Reads tokens to the end of the text, or with `until_paren` to the ")" that closes an open
    // "$(" or "<(" (the position is then after it). False when the text ended first.
    bool tokens(bool until_paren, std::vector<Token>* toks) {
        int depth = 0;
        const std::size_t n = s_.size();
        auto emit_op = [&](std::string op, std::size_t begin) {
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
            } else if (c == '\n') {
                ++i_;
                emit_op("\n", begin);
                read_here_documents();
            } else if (c == '#') {
                std::size_t e = s_.find('\n', i_);
                if (e == std::string_view::npos) e = n;
                comments.emplace_back(i_, e);
                i_ = e;
            } else if (c == '(') {
                if (next == '(') {
                    // An arithmetic command: only the substitutions inside it run.
                    i_ += 2;
                    read_arithmetic();
                    continue;
                }
                ++depth;
                ++i_;
                emit_op("(", begin);
            } else if (c == ')') {
                ++i_;
                if (until_paren && depth == 0) return true;
                if (depth == 0) out_.complete = false;
                else --depth;
                emit_op(")", begin);
            } else if (c == ';') {
                std::string op = ";";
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
                const bool before_redirection =
                    i_ < n && (s_[i_] == '<' || s_[i_] == '>') && !(i_ + 1 < n && s_[i_ + 1] == '(');
                if (before_redirection && !w.quoted && !w.dynamic && is_descriptor_prefix(w.raw)) {
                    redirection(begin, toks);
                } else if (toks) {
                    toks->push_back(Token{Kind::Word, {}, std::move(w), begin, i_});
                }
            }
        }
        return !until_paren;
    }

    // For the body of a here-document whose delimiter was not quoted: only "$…" forms and
    // backquotes mean something.
    void expansions_only() {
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

    std::vector<std::pair<std::size_t, std::size_t>> comments;

private:
    // One level deeper; false (the text given up) past the limit.
    bool enter() {
        if (++nesting_ <= max_nesting) return true;
        --nesting_;
        out_.complete = false;
        i_ = s_.size();
        return false;
    }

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
            const bool process = (c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(';
            if (!ends_word(c) || process) read_word(r.target);
        }
        if (op == ">&") {
            const std::string& t = r.target.text;
            std::size_t k = 0;
            while (k < t.size() && is_digit(t[k])) ++k;
            const bool copy = !r.target.dynamic && !t.empty() && (t == "-" || k == t.size() || (k + 1 == t.size() && t[k] == '-'));
            r.writes = !copy;
        } else {
            r.writes = op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>";
        }
        if (op == "<<" || op == "<<-") pending_.push_back(PendingDocument{r.target.text, op == "<<-", r.target.quoted});
        if (toks) {
            Token t;
            t.kind = Kind::Redirection;
            t.op = op;
            t.begin = begin;
            t.end = i_;
            t.word = r.target;
            toks->push_back(std::move(t));
            redirections_.push_back(std::move(r));
        }
    }

    void read_here_documents() {
        auto pending = std::exchange(pending_, {});
        for (const auto& doc : pending) {
            std::string body;
            while (i_ < s_.size()) {
                std::size_t e = s_.find('\n', i_);
                const std::size_t line_end = e == std::string_view::npos ? s_.size() : e;
                std::string_view line = s_.substr(i_, line_end - i_);
                i_ = e == std::string_view::npos ? s_.size() : e + 1;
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
                    Reader inner(body, out_, nesting_ + 1, substituting_);
                    inner.expansions_only();
                }
            }
            out_.here_documents.push_back(std::move(body));
        }
    }

    void read_word(ShellWord& w) {
        const std::size_t n = s_.size();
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
                w.quoted = true;
                if (i_ + 1 < n) {
                    w.raw.append(s_.substr(i_, 2));
                    w.text += next;
                    i_ += 2;
                } else {
                    w.raw += c;
                    w.text += c;
                    ++i_;
                }
            } else if (c == '\'') {
                w.quoted = true;
                std::size_t e = s_.find('\'', i_ + 1);
                if (e == std::string_view::npos) {
                    out_.complete = false;
                    w.raw.append(s_.substr(i_));
                    w.text.append(s_.substr(i_ + 1));
                    i_ = n;
                    return;
                }
                w.raw.append(s_.substr(i_, e - i_ + 1));
                w.text.append(s_.substr(i_ + 1, e - i_ - 1));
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
                w.text += c;
                ++i_;
            }
        }
    }

    // NAME=( … ) or NAME+=( … ): the array's words are taken whole.
    static bool is_array_assignment(const ShellWord& w) {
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
            int& depth;
            ~Leave() { --depth; }
        } leave{nesting_};
        const std::size_t b = i_;
        ++i_;
        if (!tokens(true, nullptr)) out_.complete = false;
        w.raw.append(s_.substr(b, i_ - b));
        w.text.append(s_.substr(b, i_ - b));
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
                if (d == '\n') continue;
                w.raw += c;
                w.raw += d;
                if (d != '$' && d != '`' && d != '"' && d != '\\') w.text += c;
                w.text += d;
                continue;
            }
            if (c == '$') {
                read_dollar(w, true);
                continue;
            }
            if (c == '`') {
                read_backquote(w);
                continue;
            }
            w.raw += c;
            w.text += c;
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
            w.raw.append("$\"");
            i_ += 2;
            read_double(w);
        } else if (d == '(') {
            if (i_ + 2 < n && s_[i_ + 2] == '(') {
                i_ += 3;
                read_arithmetic();
                w.raw.append(s_.substr(b, i_ - b));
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
            w.dynamic = true;
        } else if (is_name_start(d)) {
            i_ += 2;
            while (i_ < n && is_name_char(s_[i_])) ++i_;
            w.raw.append(s_.substr(b, i_ - b));
            w.dynamic = true;
        } else if (is_digit(d) || (d != '\0' && std::string_view("@*#?-$!").find(d) != std::string_view::npos)) {
            i_ += 2;
            w.raw.append(s_.substr(b, 2));
            w.dynamic = true;
        } else {
            w.raw += '$';
            w.text += '$';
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
        if (substituting_ == 0) out_.substitutions.emplace_back(s_.substr(body, (closed ? i_ - 1 : i_) - body));
        w.raw.append(s_.substr(b, i_ - b));
        w.dynamic = true;
    }

    void read_backquote(ShellWord& w) {
        const std::size_t n = s_.size();
        const std::size_t b = i_;
        ++i_;
        std::string body;
        while (i_ < n && s_[i_] != '`') {
            if (s_[i_] == '\\' && i_ + 1 < n && std::string_view("$`\\").find(s_[i_ + 1]) != std::string_view::npos) {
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
                if (c == '{') ++depth;
                if (c == '}') {
                    if (depth == 0) return;
                    --depth;
                }
            }
        }
        out_.complete = false;
    }

    // The body of $'…' (after the opening quote), decoded.
    void read_ansi(ShellWord& w) {
        const std::size_t n = s_.size();
        while (i_ < n && s_[i_] != '\'') {
            if (s_[i_] != '\\' || i_ + 1 >= n) {
                w.text += s_[i_++];
                continue;
            }
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case 'n': w.text += '\n'; break;
                case 't': w.text += '\t'; break;
                case 'r': w.text += '\r'; break;
                case 'a': w.text += '\a'; break;
                case 'b': w.text += '\b'; break;
                case 'f': w.text += '\f'; break;
                case 'v': w.text += '\v'; break;
                case 'e':
                case 'E': w.text += '\x1b'; break;
                case '\\':
                case '\'':
                case '"':
                case '?': w.text += e; break;
                case 'c':
                    if (i_ < n) w.text += static_cast<char>(s_[i_++] & 0x1f);
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    std::uint32_t v = 0;
                    int k = 0;
                    while (k < most && i_ < n && hex_value(s_[i_]) >= 0) {
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(s_[i_++]));
                        ++k;
                    }
                    if (k == 0) {
                        w.text += '\\';
                        w.text += e;
                    } else if (e == 'x') {
                        w.text += static_cast<char>(v);
                    } else {
                        core::text::append_utf8(w.text, static_cast<char32_t>(v));
                    }
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && i_ < n && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                            v = v * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
                        w.text += static_cast<char>(v & 0xff);
                    } else {
                        w.text += '\\';
                        w.text += e;
                    }
            }
        }
        if (i_ >= n) out_.complete = false;
        else ++i_;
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

}  // namespace

ShellScript read_shell(std::string_view text) {
    ShellScript out;
    Reader reader(text, out);
    std::vector<Token> tokens;
    reader.tokens(false, &tokens);

    ShellCommand current;
    std::size_t begin = std::string_view::npos, end = 0;
    std::size_t redirection = 0;
    auto finish = [&] {
        if (!current.words.empty() || !current.redirections.empty()) {
            current.raw = std::string(trim_blanks(text.substr(begin, end - begin)));
            out.commands.push_back(std::move(current));
        }
        current = ShellCommand{};
        begin = std::string_view::npos;
    };
    for (auto& t : tokens) {
        if (t.kind == Kind::Op) {
            finish();
            continue;
        }
        if (begin == std::string_view::npos) begin = t.begin;
        end = t.end;
        if (t.kind == Kind::Word) current.words.push_back(std::move(t.word));
        else current.redirections.push_back(reader.redirections_[redirection++]);
    }
    finish();

    std::size_t from = 0;
    for (auto [b, e] : reader.comments) {
        out.without_comments.append(text.substr(from, b - from));
        from = e;
    }
    out.without_comments.append(text.substr(from));
    return out;
}

}  // namespace vorn::agent
