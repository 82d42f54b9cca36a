#include "takeover/codex/toml_edit.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text/utf8.hpp"

namespace vorn::takeover::codex {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}
bool proper_prefix(const KeyPath& prefix, const KeyPath& path) {
    return prefix.size() < path.size() && starts_with(path, prefix);
}
KeyPath tail(const KeyPath& path, std::size_t from) { return KeyPath(path.begin() + static_cast<std::ptrdiff_t>(from), path.end()); }
KeyPath joined(const KeyPath& a, const KeyPath& b) {
    KeyPath out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Reads the pieces of a text toml++ accepts; every loop advances, so other texts end too.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    [[nodiscard]] bool at_end() const { return i >= s.size(); }
    [[nodiscard]] char peek(std::size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
    [[nodiscard]] bool at(std::string_view t) const { return s.substr(i, t.size()) == t; }

    void skip_ws() {
        while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    void skip_comment() {
        if (peek() == '#')
            while (!at_end() && s[i] != '\n') ++i;
    }
    // White space, line ends and comments.
    void skip_trivia() {
        for (;;) {
            skip_ws();
            if (peek() == '#') skip_comment();
            else if (peek() == '\r' && peek(1) == '\n') i += 2;
            else if (peek() == '\n') ++i;
            else return;
        }
    }

    std::string basic_string() {
        std::string out;
        ++i;
        while (!at_end() && s[i] != '"' && s[i] != '\n') {
            if (s[i] != '\\') {
                out += s[i++];
                continue;
            }
            char e = peek(1);
            i += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'f': out += '\f'; break;
                case 'r': out += '\r'; break;
                case 'e': out += '\x1B'; break;
                case 'u':
                case 'U': {
                    std::size_t n = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (std::size_t k = 0; k < n && !at_end(); ++k, ++i) {
                        char h = s[i];
                        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                    }
                    core::text::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: out += e; break;
            }
        }
        if (peek() == '"') ++i;
        return out;
    }

    std::string literal_string() {
        ++i;
        std::size_t start = i;
        while (!at_end() && s[i] != '\'' && s[i] != '\n') ++i;
        std::string out(s.substr(start, i - start));
        if (peek() == '\'') ++i;
        return out;
    }

    void multi_line(char quote) {
        const std::string close(3, quote);
        i += 3;
        while (!at_end()) {
            if (quote == '"' && s[i] == '\\') {
                i += 2;
                continue;
            }
            if (at(close)) {
                i += 3;
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i;
                return;
            }
            ++i;
        }
    }

    KeyPath key() {
        KeyPath k;
        for (;;) {
            skip_ws();
            if (peek() == '"') {
                k.push_back(basic_string());
            } else if (peek() == '\'') {
                k.push_back(literal_string());
            } else {
                std::size_t start = i;
                while (!at_end() && is_bare_key_char(s[i])) ++i;
                k.emplace_back(s.substr(start, i - start));
            }
            skip_ws();
            if (peek() != '.') return k;
            ++i;
        }
    }

    void bare() {
        std::size_t start = i;
        while (!at_end()) {
            char c = s[i];
            if (c == ' ' || c == '\t') {
                // "1979-05-27 07:32:00": a date and a time joined by a space.
                std::string_view token = s.substr(start, i - start);
                if (c == ' ' && token.size() == 10 && token[4] == '-' && token[7] == '-' && is_digit(peek(1))) {
                    ++i;
                    continue;
                }
                return;
            }
            if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\r' || c == '\n') return;
            ++i;
        }
    }

    void value() {
        char c = peek();
        if (c == '"') {
            if (at("\"\"\"")) multi_line('"');
            else basic_string();
        } else if (c == '\'') {
            if (at("'''")) multi_line('\'');
            else literal_string();
        } else if (c == '[') {
            ++i;
            while (!at_end()) {
                skip_trivia();
                if (peek() == ']') {
                    ++i;
                    return;
                }
                std::size_t before = i;
                value();
                skip_trivia();
                if (peek() == ',') ++i;
                else if (i == before) ++i;
            }
        } else if (c == '{') {
            ++i;
            while (!at_end()) {
                skip_trivia();
                if (peek() == '}') {
                    ++i;
                    return;
                }
                std::size_t before = i;
                key();
                if (peek() == '=') ++i;
                skip_ws();
                value();
                skip_trivia();
                if (peek() == ',') ++i;
                else if (i == before) ++i;
            }
        } else {
            bare();
        }
    }
};

// An entry of an inline table: `begin` is where its key starts.
struct InlineEntry {
    KeyPath key;
    std::size_t begin = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

bool is_inline(std::string_view value) { return !value.empty() && value.front() == '{'; }

std::vector<InlineEntry> inline_entries(std::string_view text) {
    std::vector<InlineEntry> out;
    Scanner sc{text, 1};
    while (!sc.at_end()) {
        sc.skip_trivia();
        if (sc.peek() == '}') break;
        InlineEntry e;
        e.begin = sc.i;
        std::size_t before = sc.i;
        e.key = sc.key();
        if (sc.peek() == '=') ++sc.i;
        sc.skip_ws();
        e.value_begin = sc.i;
        sc.value();
        e.value_end = sc.i;
        out.push_back(std::move(e));
        sc.skip_trivia();
        if (sc.peek() == ',') ++sc.i;
        else if (sc.i == before) ++sc.i;
    }
    return out;
}

std::string inline_from_parts(const std::vector<std::string>& parts) {
    if (parts.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ", ";
        out += parts[k];
    }
    return out + " }";
}

// The inline table without the entries at or below `rem`; nothing when none was there.
std::optional<std::string> inline_without(std::string_view text, const KeyPath& rem) {
    std::vector<std::string> kept;
    bool changed = false;
    for (const auto& e : inline_entries(text)) {
        std::string_view value = text.substr(e.value_begin, e.value_end - e.value_begin);
        if (starts_with(e.key, rem)) {
            changed = true;
            continue;
        }
        if (proper_prefix(e.key, rem) && is_inline(value)) {
            if (auto inner = inline_without(value, tail(rem, e.key.size()))) {
                kept.push_back(std::string(text.substr(e.begin, e.value_begin - e.begin)) + *inner);
                changed = true;
                continue;
            }
        }
        kept.emplace_back(text.substr(e.begin, e.value_end - e.begin));
    }
    if (!changed) return std::nullopt;
    return inline_from_parts(kept);
}

std::string inline_with(std::string_view text, const KeyPath& rem, const std::string& value) {
    std::string base = inline_without(text, rem).value_or(std::string(text));
    std::vector<std::string> parts;
    for (const auto& e : inline_entries(base)) parts.push_back(base.substr(e.begin, e.value_end - e.begin));
    parts.push_back(toml_dotted(rem) + " = " + value);
    return inline_from_parts(parts);
}

std::string inline_of(const TomlEntries& entries) {
    std::vector<std::string> parts;
    std::vector<std::string> grouped;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& e = entries[k];
        if (e.key.size() == 1) {
            parts.push_back(toml_key(e.key[0]) + " = " + e.value);
            continue;
        }
        if (e.key.empty() || std::find(grouped.begin(), grouped.end(), e.key[0]) != grouped.end()) continue;
        grouped.push_back(e.key[0]);
        TomlEntries sub;
        for (std::size_t j = k; j < entries.size(); ++j)
            if (entries[j].key.size() > 1 && entries[j].key[0] == e.key[0])
                sub.push_back({tail(entries[j].key, 1), entries[j].value});
        parts.push_back(toml_key(e.key[0]) + " = " + inline_of(sub));
    }
    return inline_from_parts(parts);
}

// A section for `path`: its own keys, then a sub-section per first key of the deeper ones.
std::vector<std::string> section_lines(const KeyPath& path, const TomlEntries& entries) {
    std::vector<std::string> lines{"[" + toml_dotted(path) + "]"};
    std::vector<std::string> grouped;
    for (const auto& e : entries)
        if (e.key.size() == 1) lines.push_back(toml_key(e.key[0]) + " = " + e.value);
    for (const auto& e : entries) {
        if (e.key.size() < 2 || std::find(grouped.begin(), grouped.end(), e.key[0]) != grouped.end()) continue;
        grouped.push_back(e.key[0]);
        lines.emplace_back();
        lines.push_back("[" + toml_dotted(joined(path, {e.key[0]})) + "]");
        for (const auto& d : entries)
            if (d.key.size() > 1 && d.key[0] == e.key[0]) lines.push_back(toml_dotted(tail(d.key, 1)) + " = " + d.value);
    }
    return lines;
}

// Appends the entries below a value found at relative key `rel` (inline tables opened).
void flatten(const KeyPath& rel, std::string_view value, TomlEntries& out) {
    if (!is_inline(value)) {
        if (!rel.empty()) out.push_back({rel, std::string(value)});
        return;
    }
    auto entries = inline_entries(value);
    if (entries.empty()) {
        if (!rel.empty()) out.push_back({rel, "{}"});
        return;
    }
    for (const auto& e : entries) flatten(joined(rel, e.key), value.substr(e.value_begin, e.value_end - e.value_begin), out);
}

// The entries at or below `rem` inside an inline table, relative to `rem`.
void collect_inline(std::string_view text, const KeyPath& rem, TomlEntries& out) {
    for (const auto& e : inline_entries(text)) {
        std::string_view value = text.substr(e.value_begin, e.value_end - e.value_begin);
        if (starts_with(e.key, rem)) flatten(tail(e.key, rem.size()), value, out);
        else if (proper_prefix(e.key, rem) && is_inline(value)) collect_inline(value, tail(rem, e.key.size()), out);
    }
}

// A replacement of the bytes [begin, end).
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// Removals separated only by blank space become one, so no empty lines are left between them.
std::vector<Edit> joined_removals(std::string_view text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::vector<Edit> out;
    for (auto& e : edits) {
        if (!out.empty() && out.back().text.empty() && e.text.empty() && out.back().end <= e.begin &&
            text.substr(out.back().end, e.begin - out.back().end).find_first_not_of(" \t\r\n") == std::string_view::npos) {
            out.back().end = std::max(out.back().end, e.end);
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

void apply_edits(std::string& text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const auto& e : edits) text.replace(e.begin, e.end - e.begin, e.text);
}

// Where `pos` of the old text is after the edits (a place inside an edit: where the edit starts).
std::size_t moved(std::size_t pos, const std::vector<Edit>& edits) {
    std::ptrdiff_t shift = 0;
    for (const auto& e : edits) {
        if (e.begin <= pos && pos < e.end) pos = e.begin;
    }
    for (const auto& e : edits)
        if (e.end <= pos) shift += static_cast<std::ptrdiff_t>(e.text.size()) - static_cast<std::ptrdiff_t>(e.end - e.begin);
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(pos) + shift);
}

// The start of the blank line just above `begin` (a section's separation), else `begin`.
std::size_t with_blank_line_above(std::string_view text, std::size_t begin) {
    if (begin < 2 || text[begin - 1] != '\n') return begin;
    std::size_t line = begin - 1;
    if (line > 0 && text[line - 1] == '\r') --line;
    if (line == 0 || text[line - 1] == '\n') return line;
    return begin;
}

bool is_header(const TomlStatement& st) { return st.kind != StatementKind::KeyValue; }

// The end of the section opened by header `h`: the end of its last statement.
std::size_t section_end(const std::vector<TomlStatement>& sts, std::size_t h) {
    std::size_t last = h;
    for (std::size_t k = h + 1; k < sts.size() && !is_header(sts[k]); ++k) last = k;
    return sts[last].end;
}

// The table at `path` inside `root`, made (and put in place of other values) on the way.
toml::table& table_at(toml::table& root, const KeyPath& path) {
    toml::table* t = &root;
    for (const auto& k : path) {
        toml::node* n = t->get(k);
        if (!n || !n->is_table()) {
            t->insert_or_assign(k, toml::table{});
            n = t->get(k);
        }
        t = n->as_table();
    }
    return *t;
}

void erase_at(toml::table& root, const KeyPath& path) {
    if (path.empty()) return;
    toml::node* n = &root;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
        if (!n->is_table()) return;
        n = n->as_table()->get(path[k]);
        if (!n) return;
    }
    if (auto* t = n->as_table()) t->erase(path.back());
}

std::optional<toml::table> parse_table(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string toml_string(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string toml_key(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return toml_string(key);
}

std::string toml_dotted(const KeyPath& key) {
    std::string out;
    for (const auto& k : key) {
        if (!out.empty()) out += '.';
        out += toml_key(k);
    }
    return out;
}

std::vector<TomlStatement> scan_toml(std::string_view text) {
    std::vector<TomlStatement> out;
    const std::size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
    Scanner sc{text, bom};
    KeyPath section;
    std::optional<std::size_t> section_index;
    while (true) {
        sc.skip_trivia();
        if (sc.at_end()) break;
        const std::size_t start = sc.i;
        TomlStatement st;
        st.begin = start;
        while (st.begin > bom && text[st.begin - 1] != '\n') --st.begin;
        if (sc.peek() == '[') {
            const bool array = sc.peek(1) == '[';
            sc.i += array ? 2 : 1;
            st.kind = array ? StatementKind::ArrayTable : StatementKind::Table;
            st.path = sc.key();
            sc.i += array ? 2 : 1;
            section = st.path;
        } else {
            st.key = sc.key();
            if (sc.peek() == '=') ++sc.i;
            sc.skip_ws();
            st.value_begin = sc.i;
            sc.value();
            st.value_end = sc.i;
            st.path = joined(section, st.key);
            st.section = section_index;
        }
        sc.skip_ws();
        sc.skip_comment();
        if (sc.peek() == '\r' && sc.peek(1) == '\n') sc.i += 2;
        else if (sc.peek() == '\n') ++sc.i;
        if (sc.i == start) ++sc.i;
        st.end = sc.i;
        out.push_back(std::move(st));
        if (is_header(out.back())) section_index = out.size() - 1;
    }
    return out;
}

std::optional<TomlDocument> TomlDocument::parse(std::string text) {
    auto table = parse_table(text);
    if (!table) return std::nullopt;
    TomlDocument doc;
    doc.table_ = std::move(*table);
    doc.statements_ = scan_toml(text);
    doc.bom_ = text.starts_with(kBom) ? kBom.size() : 0;
    if (auto lf = text.find('\n'); lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') doc.nl_ = "\r\n";
    doc.final_newline_ = text.empty() || text.ends_with('\n');
    doc.text_ = std::move(text);
    return doc;
}

const toml::node* TomlDocument::get(const KeyPath& path) const {
    const toml::node* n = &table_;
    for (const auto& k : path) {
        const auto* t = n->as_table();
        if (!t) return nullptr;
        n = t->get(k);
        if (!n) return nullptr;
    }
    return n;
}

std::optional<std::string> TomlDocument::value_text(const KeyPath& path) const {
    for (const auto& st : statements_)
        if (st.kind == StatementKind::KeyValue && st.path == path)
            return text_.substr(st.value_begin, st.value_end - st.value_begin);
    return std::nullopt;
}

TomlEntries TomlDocument::entries_below(const KeyPath& path) const {
    TomlEntries out;
    for (const auto& st : statements_) {
        if (st.kind != StatementKind::KeyValue) continue;
        std::string_view value = std::string_view(text_).substr(st.value_begin, st.value_end - st.value_begin);
        if (starts_with(st.path, path)) flatten(tail(st.path, path.size()), value, out);
        else if (proper_prefix(st.path, path) && is_inline(value)) collect_inline(value, tail(path, st.path.size()), out);
    }
    return out;
}

core::Status TomlDocument::commit(std::string text, toml::table expected) {
    if (!final_newline_) {
        if (text.ends_with("\r\n")) text.resize(text.size() - 2);
        else if (text.ends_with('\n')) text.pop_back();
    } else if (!text.empty() && !text.ends_with('\n')) {
        text += nl_;
    }
    auto reread = parse_table(text);
    if (!reread || *reread != expected) {
        failed_ = true;
        return core::fail(std::string(toml_check_failed));
    }
    text_ = std::move(text);
    table_ = std::move(expected);
    statements_ = scan_toml(text_);
    return core::ok();
}

void TomlDocument::insert_block(std::string& text, std::size_t pos, const std::vector<std::string>& lines,
                                bool blank_before) const {
    pos = std::min(pos, text.size());
    std::string block;
    if (pos >= text.size() && !text.empty() && !text.ends_with('\n')) block += nl_;
    if (blank_before && pos > bom_) {
        // The block brings its own blank line, so that taking it out again (with the blank
        // line above it) leaves the user's blank lines where they were: where one already
        // stands just above, the block goes before it.
        const std::size_t blank = with_blank_line_above(text, pos);
        if (blank < pos && blank > bom_) pos = blank;
        block += nl_;
    }
    for (const auto& line : lines) block += line + nl_;
    text.insert(pos, block);
}

namespace {

// The edits that take the tree at `path` out of the text.
std::vector<Edit> removal_edits(std::string_view text, const std::vector<TomlStatement>& sts, const KeyPath& path) {
    std::vector<Edit> edits;
    for (std::size_t k = 0; k < sts.size(); ++k) {
        const auto& st = sts[k];
        if (is_header(st)) {
            if (starts_with(st.path, path))
                edits.push_back({with_blank_line_above(text, st.begin), section_end(sts, k), {}});
            continue;
        }
        if (st.section && starts_with(sts[*st.section].path, path)) continue;  // goes with its section
        std::string_view value = text.substr(st.value_begin, st.value_end - st.value_begin);
        if (starts_with(st.path, path)) {
            edits.push_back({st.begin, st.end, {}});
        } else if (proper_prefix(st.path, path) && is_inline(value)) {
            if (auto inner = inline_without(value, tail(path, st.path.size())))
                edits.push_back({st.value_begin, st.value_end, *inner});
        }
    }
    return joined_removals(text, std::move(edits));
}

}  // namespace

core::Status TomlDocument::set_root(std::string_view key, const std::string& value) {
    if (failed_) return core::fail(std::string(toml_check_failed));
    const KeyPath path{std::string(key)};
    auto node_table = parse_table("v = " + value);
    if (!node_table) return core::fail(std::string(toml_check_failed));
    toml::table expected = table_;
    expected.insert_or_assign(std::string(key), std::move(*node_table->get("v")));

    std::string text = text_;
    for (const auto& st : statements_) {
        if (st.kind != StatementKind::KeyValue || st.path != path) continue;
        if (text.compare(st.value_begin, st.value_end - st.value_begin, value) == 0) return core::ok();
        text.replace(st.value_begin, st.value_end - st.value_begin, value);
        return commit(std::move(text), std::move(expected));
    }
    auto edits = removal_edits(text_, statements_, path);
    std::size_t pos = bom_;
    for (const auto& st : statements_) {
        if (is_header(st)) break;
        pos = st.end;
    }
    pos = moved(pos, edits);
    apply_edits(text, edits);
    insert_block(text, pos, {toml_key(key) + " = " + value}, false);
    return commit(std::move(text), std::move(expected));
}

core::Status TomlDocument::remove(const KeyPath& path) {
    if (failed_) return core::fail(std::string(toml_check_failed));
    auto edits = removal_edits(text_, statements_, path);
    if (edits.empty()) return core::ok();
    toml::table expected = table_;
    erase_at(expected, path);
    // A parent left empty stays only when a statement of its own defines it.
    for (KeyPath parent(path.begin(), path.end() - 1); !parent.empty(); parent.pop_back()) {
        const toml::node* n = &expected;
        for (const auto& k : parent) n = n && n->is_table() ? n->as_table()->get(k) : nullptr;
        if (!n || !n->is_table() || !n->as_table()->empty()) break;
        bool defined = false;
        for (const auto& st : statements_) defined = defined || st.path == parent;
        if (defined) break;
        erase_at(expected, parent);
    }
    std::string text = text_;
    apply_edits(text, edits);
    return commit(std::move(text), std::move(expected));
}

core::Status TomlDocument::set_table(const KeyPath& path, const TomlEntries& entries) {
    if (failed_) return core::fail(std::string(toml_check_failed));
    if (path.size() < 2) return core::fail(std::string(toml_check_failed));
    const KeyPath parent(path.begin(), path.end() - 1);

    std::string body;
    for (const auto& e : entries) body += toml_dotted(e.key) + " = " + e.value + "\n";
    auto new_table = parse_table(body);
    if (!new_table) return core::fail(std::string(toml_check_failed));
    toml::table expected = table_;
    erase_at(expected, path);
    table_at(expected, parent).insert_or_assign(path.back(), std::move(*new_table));

    std::string text = text_;
    // Inside an inline table: the value itself, or an entry of an inline ancestor.
    for (const auto& st : statements_) {
        if (st.kind != StatementKind::KeyValue) continue;
        std::string_view value = std::string_view(text_).substr(st.value_begin, st.value_end - st.value_begin);
        if (st.path == path && is_inline(value)) {
            text.replace(st.value_begin, st.value_end - st.value_begin, inline_of(entries));
            return commit(std::move(text), std::move(expected));
        }
        if (proper_prefix(st.path, path) && is_inline(value)) {
            text.replace(st.value_begin, st.value_end - st.value_begin,
                         inline_with(value, tail(path, st.path.size()), inline_of(entries)));
            return commit(std::move(text), std::move(expected));
        }
    }

    // A parent that is not a table goes whole; else the old tree goes.
    const toml::node* parent_node = get(parent);
    const KeyPath gone = parent_node && !parent_node->is_table() ? parent : path;
    auto edits = removal_edits(text_, statements_, gone);

    std::optional<std::size_t> old_section;
    bool parent_has_section = false;
    std::size_t after_parent_section = 0;
    bool parent_dotted = false;
    std::size_t after_root = bom_;
    bool in_root = true;
    for (std::size_t k = 0; k < statements_.size(); ++k) {
        const auto& st = statements_[k];
        if (is_header(st)) {
            in_root = false;
            if (!old_section && starts_with(st.path, path)) old_section = st.begin;
            if (starts_with(st.path, parent) && !starts_with(st.path, gone)) {
                parent_has_section = true;
                after_parent_section = section_end(statements_, k);
            }
            continue;
        }
        if (in_root) after_root = st.end;
        if (in_root && proper_prefix(parent, st.path) && !starts_with(st.path, gone)) parent_dotted = true;
    }

    if (old_section && gone == path) {
        std::size_t pos = moved(*old_section, edits);
        apply_edits(text, edits);
        insert_block(text, pos, section_lines(path, entries), true);
    } else if (parent_dotted && !parent_has_section) {
        std::vector<std::string> lines;
        for (const auto& e : entries) lines.push_back(toml_dotted(joined(path, e.key)) + " = " + e.value);
        std::size_t pos = moved(after_root, edits);
        apply_edits(text, edits);
        insert_block(text, pos, lines, false);
    } else {
        std::size_t pos = parent_has_section ? moved(after_parent_section, edits) : std::string::npos;
        apply_edits(text, edits);
        insert_block(text, std::min(pos, text.size()), section_lines(path, entries), true);
    }
    return commit(std::move(text), std::move(expected));
}

core::Status TomlDocument::restore_tree(const KeyPath& path, const TomlDocument& source) {
    if (failed_) return core::fail(std::string(toml_check_failed));
    const toml::node* wanted = source.get(path);
    auto edits = removal_edits(text_, statements_, path);
    auto pieces = removal_edits(source.text_, source.statements_, path);
    auto whole = [](const std::vector<Edit>& es) {
        return !es.empty() && std::all_of(es.begin(), es.end(), [](const Edit& e) { return e.text.empty(); });
    };
    if (!wanted || path.empty() || !whole(edits) || !whole(pieces)) {
        failed_ = true;
        return core::fail(std::string(toml_check_failed));
    }
    std::string block;
    for (const auto& piece : pieces) {
        if (!block.empty() && !block.ends_with('\n')) block += nl_;
        block.append(source.text_, piece.begin, piece.end - piece.begin);
    }
    // Keys of the root (dotted keys) go after the last root statement left; sections where the
    // tree stood.
    bool root_pieces = false;
    for (const auto& st : source.statements_)
        if (st.kind == StatementKind::KeyValue && !st.section && starts_with(st.path, path)) root_pieces = true;
    std::size_t at = edits.front().begin;
    if (root_pieces) {
        at = bom_;
        for (const auto& st : statements_) {
            if (is_header(st)) break;
            const bool removed = std::any_of(edits.begin(), edits.end(),
                                             [&](const Edit& e) { return e.begin <= st.begin && st.end <= e.end; });
            if (!removed) at = st.end;
        }
    }
    std::string text = text_;
    const std::size_t pos = moved(at, edits);
    apply_edits(text, edits);
    if (pos < text.size() && !block.ends_with('\n')) block += nl_;
    if (pos >= text.size() && !text.empty() && !text.ends_with('\n')) block.insert(0, nl_);
    text.insert(std::min(pos, text.size()), block);

    toml::table expected = table_;
    erase_at(expected, path);
    const KeyPath parent(path.begin(), path.end() - 1);
    toml::table tmp;
    tmp.insert("v", *wanted);
    table_at(expected, parent).insert_or_assign(path.back(), std::move(*tmp.get("v")));
    return commit(std::move(text), std::move(expected));
}

}  // namespace vorn::takeover::codex
