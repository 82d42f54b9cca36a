#include "core/json/scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/json/write.hpp"
#include "core/text/utf8.hpp"

namespace vorn::core::json {

namespace {

class Scanner {
public:
    Scanner(std::string_view text, int depth_limit) : s_(text), limit_(depth_limit) {}

    std::optional<std::vector<ScannedMember>> top_level() {
        std::vector<ScannedMember> members;
        members.reserve(16);
        if (!each_top_level([&](const ScannedMember& m) {
                members.push_back(m);
                return true;
            }))
            return std::nullopt;
        return members;
    }

    // Calls on_member(const ScannedMember&) for each top-level member in order, as long as it
    // returns true; false when the text is not one valid object (the members seen so far have
    // been handed over) or on_member stopped the walk.
    template <class F>
    bool each_top_level(F&& on_member) {
        skip_space();
        if (!take('{')) return false;
        depth_ = 1;
        if (depth_ > limit_) return false;
        skip_space();
        if (!take('}')) {
            for (;;) {
                skip_space();
                const std::size_t key_begin = i_;
                bool escaped = false;
                if (!string(escaped) || escaped) return false;
                ScannedMember m;
                m.key = s_.substr(key_begin + 1, i_ - key_begin - 2);
                skip_space();
                if (!take(':')) return false;
                skip_space();
                m.value_begin = i_;
                if (!value()) return false;
                m.value_end = i_;
                if (!on_member(std::as_const(m))) return false;
                skip_space();
                if (take(',')) continue;
                if (take('}')) break;
                return false;
            }
        }
        skip_space();
        return i_ == s_.size();
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    bool take(char c) {
        if (at_end() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }

    bool string(bool& escaped) {
        if (!take('"')) return false;
        while (!at_end()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            escaped = true;
            if (at_end()) return false;
            const char e = s_[i_++];
            if (e == 'u') {
                unsigned code = 0;
                for (int k = 0; k < 4; ++k) {
                    if (at_end() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
                    const char h = s_[i_++];
                    code = code * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                // Surrogate pairs are left to the parser (it checks that they pair up).
                if (code >= 0xD800 && code <= 0xDFFF) return false;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                return false;
            }
        }
        return false;
    }

    bool digits() {
        const std::size_t start = i_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
        return i_ > start;
    }

    bool number() {
        take('-');
        if (take('0')) {
            if (!at_end() && peek() >= '0' && peek() <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool container(char open, char close) {
        ++i_;  // the opening bracket
        if (++depth_ > limit_) return false;
        skip_space();
        if (take(close)) {
            --depth_;
            return true;
        }
        for (;;) {
            skip_space();
            if (open == '{') {
                bool escaped = false;
                if (!string(escaped)) return false;
                skip_space();
                if (!take(':')) return false;
                skip_space();
            }
            if (!value()) return false;
            skip_space();
            if (take(',')) continue;
            if (take(close)) break;
            return false;
        }
        --depth_;
        return true;
    }

    bool value() {
        if (at_end()) return false;
        switch (peek()) {
            case '{':
                return container('{', '}');
            case '[':
                return container('[', ']');
            case '"': {
                bool escaped = false;
                return string(escaped);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    std::string_view s_;
    int limit_;
    int depth_ = 0;
    std::size_t i_ = 0;
};

// The one member named `name`, or none (missing, repeated, or the scan failed). Nothing is
// gathered: the walk notes the member it looks for.
std::optional<ScannedMember> single_member(std::string_view text, std::string_view name) {
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    std::optional<ScannedMember> found;
    bool repeated = false;
    const bool whole = Scanner(text, max_depth).each_top_level([&](const ScannedMember& m) {
        if (m.key != name) return true;
        if (found) repeated = true;
        found = m;
        return !repeated;
    });
    if (!whole || repeated) return std::nullopt;
    return found;
}

}  // namespace

std::optional<std::vector<ScannedMember>> scan_object(std::string_view text, int depth_limit) {
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    return Scanner(text, depth_limit).top_level();
}

std::optional<std::string> replace_member(std::string_view text, std::string_view name, std::string_view value) {
    auto m = single_member(text, name);
    if (!m) return std::nullopt;
    std::string out;
    out.reserve(text.size() - (m->value_end - m->value_begin) + value.size());
    out.append(text.substr(0, m->value_begin));
    out.append(value);
    out.append(text.substr(m->value_end));
    return out;
}

std::optional<Value> scanned_member(std::string_view text, std::string_view name) {
    auto m = single_member(text, name);
    if (!m) return std::nullopt;
    auto parsed = parse(text.substr(m->value_begin, m->value_end - m->value_begin));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<Value> top_level_member(std::string_view text, std::string_view name) {
    if (core::text::is_valid_utf8(text)) {
        std::optional<ScannedMember> found;
        bool repeated = false;
        // The walk goes on past the member to the end, so that a text that is not one valid
        // object takes the full parse below (which then finds no object).
        const bool whole = Scanner(text, max_depth).each_top_level([&](const ScannedMember& m) {
            if (m.key == name) {
                repeated = repeated || found.has_value();
                found = m;
            }
            return true;
        });
        if (whole) {
            if (!found) return std::nullopt;
            if (!repeated) {
                auto parsed = parse(text.substr(found->value_begin, found->value_end - found->value_begin));
                if (parsed) return std::move(*parsed);
            }
        }
    }
    auto parsed = parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value* v = parsed->find(name);
    if (!v) return std::nullopt;
    return std::move(*parsed->find(name));
}

namespace {

// One edit of a text: `erase` bytes at `at` give way to `insert`.
struct Splice {
    std::size_t at = 0;
    std::size_t erase = 0;
    std::string insert;
};

// The edits, in ascending order of position, that set `members` in a text in the sorted compact
// form (see set_sorted_members).
std::optional<std::vector<Splice>> sorted_member_splices(
    std::string_view text, std::span<const std::pair<std::string_view, std::string>> members,
    std::span<const std::string_view> watched) {
    auto scanned = scan_object(text);
    if (!scanned) return std::nullopt;
    // The compact form: "{", members `"key":value` joined by ",", "}", keys in order.
    std::size_t expected_begin = 1;
    std::string_view previous_key;
    for (std::size_t k = 0; k < scanned->size(); ++k) {
        const ScannedMember& m = (*scanned)[k];
        const std::size_t begin = static_cast<std::size_t>(m.key.data() - text.data()) - 1;
        if (begin != expected_begin || m.value_begin != begin + m.key.size() + 3 || text[m.value_begin - 1] != ':')
            return std::nullopt;
        if (k > 0 && m.key < previous_key) return std::nullopt;
        if (k > 0 && m.key == previous_key) {
            for (const auto& set : members)
                if (set.first == m.key) return std::nullopt;
            for (std::string_view w : watched)
                if (w == m.key) return std::nullopt;
        }
        previous_key = m.key;
        expected_begin = m.value_end + 1;
        if (k + 1 < scanned->size() && text[m.value_end] != ',') return std::nullopt;
    }
    if (text.empty() || text.front() != '{' || (scanned->empty() ? text != "{}" : expected_begin != text.size()))
        return std::nullopt;

    auto append_member = [](std::string& out, const std::pair<std::string_view, std::string>& set) {
        append_quoted(out, set.first);
        out += ':';
        out += set.second;
    };
    std::vector<Splice> splices;
    std::size_t next = 0;
    for (const ScannedMember& m : *scanned) {
        const std::size_t begin = static_cast<std::size_t>(m.key.data() - text.data()) - 1;
        std::string before;
        while (next < members.size() && members[next].first < m.key) {
            append_member(before, members[next++]);
            before += ',';
        }
        if (!before.empty()) splices.push_back({begin, 0, std::move(before)});
        if (next < members.size() && members[next].first == m.key) {
            std::string replaced;
            append_member(replaced, members[next++]);
            splices.push_back({begin, m.value_end - begin, std::move(replaced)});
        }
    }
    if (next < members.size()) {
        std::string after;
        for (bool first = scanned->empty(); next < members.size(); first = false) {
            if (!first) after += ',';
            append_member(after, members[next++]);
        }
        splices.push_back({text.size() - 1, 0, std::move(after)});
    }
    return splices;
}

}  // namespace

namespace {

// The sorted compact copy of a text already found to be one valid object (see
// append_sorted_with_member). Each object's members are noted (key and where the value starts),
// put in order by a stable sort (equal keys keep their order, as the writer keeps them) and
// written one after the other; a value is skipped to find the next member and written when its
// turn comes.
class SortedCopy {
public:
    SortedCopy(std::string_view text, std::string& out, std::string_view name, std::string_view value)
        : s_(text), out_(out), name_(name), value_(value) {}

    bool run() {
        std::size_t i = 0;
        return write(i, 1) && replaced_;
    }

private:
    static constexpr int depth_limit = 64;  // deeper texts are left to the full parse

    struct Noted {
        std::string_view key;
        std::size_t at;  // where the value starts
    };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_space(std::size_t& i) const {
        while (i < s_.size() && space(s_[i])) ++i;
    }

    // One past the closing quote of the string at `i`.
    std::size_t string_end(std::size_t i, bool& escaped) const {
        ++i;
        for (;;) {
            const std::size_t stop = s_.find_first_of("\"\\", i);
            if (stop == std::string_view::npos) return s_.size();
            if (s_[stop] == '"') return stop + 1;
            escaped = true;
            i = stop + 2;
        }
    }

    // One past the value at `i`.
    std::size_t skip(std::size_t i) const {
        const char c = s_[i];
        if (c == '"') {
            bool escaped = false;
            return string_end(i, escaped);
        }
        if (c == '{' || c == '[') {
            int open = 0;
            while (i < s_.size()) {
                const char d = s_[i];
                if (d == '"') {
                    bool escaped = false;
                    i = string_end(i, escaped);
                    continue;
                }
                if (d == '{' || d == '[') ++open;
                else if ((d == '}' || d == ']') && --open == 0) return i + 1;
                ++i;
            }
            return i;
        }
        while (i < s_.size() && !space(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
        return i;
    }

    bool write(std::size_t& i, int depth) {
        skip_space(i);
        if (i >= s_.size()) return false;
        const char c = s_[i];
        switch (c) {
            case '"': {
                bool escaped = false;
                const std::size_t end = string_end(i, escaped);
                const std::string_view token = s_.substr(i, end - i);
                i = end;
                if (!escaped) {
                    out_ += token;
                    return true;
                }
                auto decoded = parse(token);
                if (!decoded || !decoded->is_string()) return false;
                append_quoted(out_, decoded->as_string());
                return true;
            }
            case 't':
            case 'n':
                out_.append(s_.substr(i, 4));
                i += 4;
                return true;
            case 'f':
                out_.append(s_.substr(i, 5));
                i += 5;
                return true;
            case '[': {
                if (depth > depth_limit) return false;
                out_ += '[';
                ++i;
                skip_space(i);
                if (i < s_.size() && s_[i] == ']') {
                    out_ += ']';
                    ++i;
                    return true;
                }
                for (;;) {
                    if (!write(i, depth + 1)) return false;
                    skip_space(i);
                    if (i >= s_.size()) return false;
                    if (s_[i++] == ',') {
                        out_ += ',';
                        continue;
                    }
                    out_ += ']';
                    return true;
                }
            }
            case '{':
                return object(i, depth);
            default: {
                const std::size_t end = skip(i);
                const std::string_view number = s_.substr(i, end - i);
                if (number.size() > 300 || number.find_first_of("eE") != std::string_view::npos) return false;
                out_ += number;
                i = end;
                return true;
            }
        }
    }

    bool object(std::size_t& i, int depth) {
        if (depth > depth_limit) return false;
        ++i;
        skip_space(i);
        if (i < s_.size() && s_[i] == '}') {
            out_ += "{}";
            ++i;
            return true;
        }
        constexpr std::size_t on_stack = 32;
        std::array<Noted, on_stack> small;
        std::vector<Noted> large;
        std::size_t count = 0;
        auto note = [&](Noted n) {
            if (count < on_stack) {
                small[count++] = n;
                return;
            }
            if (large.empty()) large.assign(small.begin(), small.end());
            large.push_back(n);
            ++count;
        };
        for (;;) {
            skip_space(i);
            if (i >= s_.size() || s_[i] != '"') return false;
            bool escaped = false;
            const std::size_t end = string_end(i, escaped);
            if (escaped) return false;
            const std::string_view key = s_.substr(i + 1, end - i - 2);
            i = end;
            skip_space(i);
            if (i >= s_.size() || s_[i] != ':') return false;
            ++i;
            skip_space(i);
            note(Noted{key, i});
            i = skip(i);
            skip_space(i);
            if (i >= s_.size()) return false;
            if (s_[i++] == ',') continue;
            break;  // the closing brace
        }
        Noted* order = count <= on_stack ? small.data() : large.data();
        // A stable insertion sort (objects are small); a large one is sorted the same way.
        if (count <= on_stack) {
            for (std::size_t k = 1; k < count; ++k) {
                const Noted m = order[k];
                std::size_t j = k;
                for (; j > 0 && m.key < order[j - 1].key; --j) order[j] = order[j - 1];
                order[j] = m;
            }
        } else {
            std::stable_sort(large.begin(), large.end(), [](const Noted& a, const Noted& b) { return a.key < b.key; });
        }
        out_ += '{';
        for (std::size_t k = 0; k < count; ++k) {
            if (k) out_ += ',';
            out_ += '"';
            out_ += order[k].key;
            out_ += "\":";
            if (depth == 1 && !replaced_ && order[k].key == name_) {
                out_ += value_;
                replaced_ = true;
                continue;
            }
            std::size_t at = order[k].at;
            if (!write(at, depth + 1)) return false;
        }
        out_ += '}';
        return true;
    }

    std::string_view s_;
    std::string& out_;
    std::string_view name_;
    std::string_view value_;
    bool replaced_ = false;
};

}  // namespace

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value) {
    if (!core::text::is_valid_utf8(text)) return false;
    // The whole text is checked first as the parser would check it; the copy then reads a valid
    // object.
    if (!Scanner(text, max_depth).each_top_level([](const ScannedMember&) { return true; })) return false;
    const std::size_t mark = out.size();
    out.reserve(mark + text.size() + value.size());
    if (SortedCopy(text, out, name, value).run()) return true;
    out.resize(mark);
    return false;
}

std::optional<std::string> set_sorted_members(std::string_view text,
                                              std::span<const std::pair<std::string_view, std::string>> members,
                                              std::span<const std::string_view> watched) {
    auto splices = sorted_member_splices(text, members, watched);
    if (!splices) return std::nullopt;
    std::size_t size = text.size();
    for (const Splice& s : *splices) size = size - s.erase + s.insert.size();
    std::string out;
    out.reserve(size);
    std::size_t at = 0;
    for (const Splice& s : *splices) {
        out.append(text.substr(at, s.at - at));
        out += s.insert;
        at = s.at + s.erase;
    }
    out.append(text.substr(at));
    return out;
}

bool set_sorted_members_in_place(std::string& text, std::span<const std::pair<std::string_view, std::string>> members,
                                 std::span<const std::string_view> watched) {
    auto splices = sorted_member_splices(text, members, watched);
    if (!splices) return false;
    for (auto s = splices->rbegin(); s != splices->rend(); ++s) text.replace(s->at, s->erase, s->insert);
    return true;
}

}  // namespace vorn::core::json
