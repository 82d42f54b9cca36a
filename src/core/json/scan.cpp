#include "core/json/scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "core/json/bytes.hpp"
#include "core/json/parse.hpp"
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

    // The grammar, then the range the parser takes (it refuses an overflow such as 1e400).
    bool number() {
        const std::size_t start = i_;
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
        return number_in_range(s_.substr(start, i_ - start));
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

namespace {

// Notes one top-level member for `watched`.
void note_watched(WatchedMembers& watched, const ScannedMember& m) {
    for (std::size_t k = 0; k < watched.names.size() && k < watched.found.size(); ++k) {
        const std::string_view name = watched.names[k];
        if (m.key.size() != name.size() || (!name.empty() && m.key.front() != name.front()) || m.key != name) continue;
        if (watched.found[k]) watched.repeated = true;
        else watched.found[k] = m;
    }
}

void clear_watched(WatchedMembers& watched) {
    watched.repeated = false;
    for (auto& f : watched.found) f.reset();
}

}  // namespace

bool scan_members(std::string_view text, WatchedMembers& watched) {
    clear_watched(watched);
    if (!core::text::is_valid_utf8(text)) return false;
    return Scanner(text, max_depth).each_top_level([&](const ScannedMember& m) {
        note_watched(watched, m);
        return true;
    });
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

// The sorted compact copy of a text (see append_sorted_with_member), made in one walk that also
// checks the text as the parser would (nesting, strings and their escapes, UTF-8 inside strings,
// numbers, literals, white space). Each object's members are written in the order they stand,
// noting where each one went; an object whose keys are out of order has its members moved into
// place afterwards by a stable sort of those notes (equal keys keep their order, as the writer
// keeps them), through a scratch buffer kept per thread. With `holes`, the string values copied
// as they stand are noted there (where they went in the output follows the moves).
class SortedCopy {
public:
    SortedCopy(std::string_view text, std::string& out, std::string_view name, std::string_view value,
               WatchedMembers* watched, std::vector<SortedShape::Hole>* holes = nullptr)
        : s_(text), out_(out), name_(name), value_(value), watched_(watched), holes_(holes) {}

    bool run() {
        std::size_t i = 0;
        skip_space(i);
        if (i >= s_.size() || s_[i] != '{') return false;
        if (!object(i, 1)) return false;
        skip_space(i);
        return i == s_.size() && replaced_;
    }

    // Whether the holes noted tell where each string went (false where an object too large to
    // follow had its members moved).
    [[nodiscard]] bool holes_right() const { return holes_right_; }

private:
    static constexpr int depth_limit = 64;  // deeper texts are left to the full parse

    // Where one member of an object went in the output: `"key":value`, from `begin` to `end`.
    struct Placed {
        std::string_view key;
        std::size_t begin;
        std::size_t end;
        std::size_t order;  // its place in the text
    };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_space(std::size_t& i) const {
        while (i < s_.size() && space(s_[i])) ++i;
    }

    static int hex_value(char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    }

    // The string at `i` (its opening quote): checked, its content (between the quotes) in
    // `content`, whether it holds an escape in `escaped`; `i` moves past the closing quote.
    bool string(std::size_t& i, std::string_view& content, bool& escaped) const {
        const char* const end = s_.data() + s_.size();
        const std::size_t begin = i + 1;
        std::size_t j = begin;
        bool high = false;
        for (;;) {
            j += high ? detail::plain_run<false>(s_.data() + j, end) : detail::plain_run<true>(s_.data() + j, end);
            if (j >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[j]);
            if (c == '"') break;
            if (c >= 0x80) {
                high = true;
                ++j;
                continue;
            }
            if (c != '\\') return false;  // a control byte
            escaped = true;
            if (j + 1 >= s_.size()) return false;
            const char e = s_[j + 1];
            if (e == 'u') {
                if (j + 6 > s_.size()) return false;
                unsigned code = 0;
                for (std::size_t k = 2; k < 6; ++k) {
                    const int h = hex_value(s_[j + k]);
                    if (h < 0) return false;
                    code = code * 16 + static_cast<unsigned>(h);
                }
                // Surrogate pairs are left to the parser (it checks that they pair up).
                if (code >= 0xD800 && code <= 0xDFFF) return false;
                j += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                j += 2;
            } else {
                return false;
            }
        }
        content = s_.substr(begin, j - begin);
        i = j + 1;
        return !high || core::text::is_valid_utf8(content);
    }

    // A checked string content with escapes, decoded (no surrogates: the check refused them).
    static void decode(std::string_view content, std::string& into) {
        into.clear();
        for (std::size_t k = 0; k < content.size();) {
            const char c = content[k];
            if (c != '\\') {
                const std::size_t stop = content.find('\\', k);
                const std::size_t n = (stop == std::string_view::npos ? content.size() : stop) - k;
                into.append(content.substr(k, n));
                k += n;
                continue;
            }
            const char e = content[k + 1];
            k += 2;
            switch (e) {
                case 'b': into += '\b'; break;
                case 'f': into += '\f'; break;
                case 'n': into += '\n'; break;
                case 'r': into += '\r'; break;
                case 't': into += '\t'; break;
                case 'u': {
                    unsigned code = 0;
                    for (std::size_t h = 0; h < 4; ++h) code = code * 16 + static_cast<unsigned>(hex_value(content[k + h]));
                    k += 4;
                    if (code < 0x80) {
                        into += static_cast<char>(code);
                    } else if (code < 0x800) {
                        into += static_cast<char>(0xC0 | (code >> 6));
                        into += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        into += static_cast<char>(0xE0 | (code >> 12));
                        into += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        into += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default: into += e; break;  // '"', '\\' and '/'
            }
        }
    }

    bool string_value(std::size_t& i) {
        const std::size_t at = i;
        std::string_view content;
        bool escaped = false;
        if (!string(i, content, escaped)) return false;
        if (!escaped) {
            if (holes_ && !in_replaced_ && holes_->size() < SortedShape::max_holes) {
                const std::size_t begin = out_.size() + 1;
                holes_->push_back({at + 1, i - 1, begin, begin + (i - at - 2)});
            }
            out_.append(s_.substr(at, i - at));
            return true;
        }
        thread_local std::string decoded;
        decode(content, decoded);
        append_quoted(out_, decoded);
        return true;
    }

    bool digits(std::size_t& i) const {
        const std::size_t start = i;
        while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
        return i > start;
    }

    // A number is copied as it stands; one with an exponent or of more than 300 characters is
    // left to the full parse (it may be out of range).
    bool number(std::size_t& i) {
        const std::size_t start = i;
        if (s_[i] == '-') ++i;
        if (i < s_.size() && s_[i] == '0') {
            ++i;
            if (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') return false;
        } else if (!digits(i)) {
            return false;
        }
        if (i < s_.size() && s_[i] == '.') {
            ++i;
            if (!digits(i)) return false;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) return false;
        if (i - start > 300) return false;
        out_.append(s_.substr(start, i - start));
        return true;
    }

    bool literal(std::size_t& i, std::string_view word) {
        if (s_.substr(i, word.size()) != word) return false;
        out_ += word;
        i += word.size();
        return true;
    }

    bool value(std::size_t& i, int depth) {
        if (i >= s_.size()) return false;
        switch (s_[i]) {
            case '"': return string_value(i);
            case '{': return object(i, depth);
            case '[': return array(i, depth);
            case 't': return literal(i, "true");
            case 'f': return literal(i, "false");
            case 'n': return literal(i, "null");
            default:
                if (s_[i] == '-' || (s_[i] >= '0' && s_[i] <= '9')) return number(i);
                return false;
        }
    }

    bool array(std::size_t& i, int depth) {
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
            skip_space(i);
            if (!value(i, depth + 1)) return false;
            skip_space(i);
            if (i >= s_.size()) return false;
            const char c = s_[i++];
            if (c == ',') {
                out_ += ',';
                continue;
            }
            if (c != ']') return false;
            out_ += ']';
            return true;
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
        out_ += '{';
        const std::size_t hole_mark = holes_ ? holes_->size() : 0;
        constexpr std::size_t on_stack = 32;
        std::array<Placed, on_stack> small;
        std::vector<Placed> large;
        std::size_t count = 0;
        bool in_order = true;
        std::string_view previous;
        for (;;) {
            skip_space(i);
            if (i >= s_.size() || s_[i] != '"') return false;
            const std::size_t key_at = i;
            std::string_view key;
            bool escaped = false;
            if (!string(i, key, escaped) || escaped) return false;  // escaped keys: the full parse
            const std::string_view quoted_key = s_.substr(key_at, i - key_at);
            skip_space(i);
            if (i >= s_.size() || s_[i] != ':') return false;
            ++i;
            skip_space(i);
            if (count > 0) out_ += ',';
            const std::size_t begin = out_.size();
            out_ += quoted_key;
            out_ += ':';
            const std::size_t value_at = i;
            if (depth == 1 && !replaced_ && key == name_) {
                const std::size_t mark = out_.size();
                in_replaced_ = true;
                if (!value(i, depth + 1)) return false;  // checked, then replaced
                in_replaced_ = false;
                out_.resize(mark);
                out_ += value_;
                replaced_ = true;
            } else if (!value(i, depth + 1)) {
                return false;
            }
            if (depth == 1 && watched_) note_watched(*watched_, ScannedMember{key, value_at, i});
            if (count > 0 && key < previous) in_order = false;
            previous = key;
            const Placed placed{key, begin, out_.size(), count};
            if (count < on_stack) {
                small[count] = placed;
            } else {
                if (large.empty()) large.assign(small.begin(), small.end());
                large.push_back(placed);
            }
            ++count;
            skip_space(i);
            if (i >= s_.size()) return false;
            const char c = s_[i++];
            if (c == ',') continue;
            if (c != '}') return false;
            break;
        }
        if (!in_order) reorder(count <= on_stack ? small.data() : large.data(), count, hole_mark);
        out_ += '}';
        return true;
    }

    // The members placed in the output one after the other, moved into key order.
    void reorder(Placed* placed, std::size_t count, std::size_t hole_mark) {
        const std::size_t first = placed[0].begin;
        // The holes inside these members (all noted since the object began): in which member
        // each one stands, and where in it.
        constexpr std::size_t followed = 32;
        const std::size_t holes = holes_ ? holes_->size() - hole_mark : 0;
        std::array<std::size_t, SortedShape::max_holes> hole_member{};
        std::array<std::size_t, SortedShape::max_holes> hole_offset{};
        if (holes > 0 && count > followed) holes_right_ = false;
        if (holes > 0 && count <= followed) {
            for (std::size_t h = 0; h < holes; ++h) {
                const std::size_t at = (*holes_)[hole_mark + h].copy_begin;
                std::size_t m = 0;
                while (m + 1 < count && !(at >= placed[m].begin && at < placed[m].end)) ++m;
                hole_member[h] = m;
                hole_offset[h] = at - placed[m].begin;
            }
        }
        thread_local std::string scratch;
        scratch.assign(out_, first, out_.size() - first);
        if (count <= 32) {
            // A stable insertion sort (objects are small).
            for (std::size_t k = 1; k < count; ++k) {
                const Placed m = placed[k];
                std::size_t j = k;
                for (; j > 0 && m.key < placed[j - 1].key; --j) placed[j] = placed[j - 1];
                placed[j] = m;
            }
        } else {
            std::stable_sort(placed, placed + count, [](const Placed& a, const Placed& b) { return a.key < b.key; });
        }
        out_.resize(first);
        std::array<std::size_t, followed> moved_to{};
        for (std::size_t k = 0; k < count; ++k) {
            if (k) out_ += ',';
            if (k < followed && placed[k].order < followed) moved_to[placed[k].order] = out_.size();
            out_.append(scratch, placed[k].begin - first, placed[k].end - placed[k].begin);
        }
        if (holes > 0 && count <= followed) {
            for (std::size_t h = 0; h < holes; ++h) {
                SortedShape::Hole& hole = (*holes_)[hole_mark + h];
                const std::size_t size = hole.copy_end - hole.copy_begin;
                hole.copy_begin = moved_to[hole_member[h]] + hole_offset[h];
                hole.copy_end = hole.copy_begin + size;
            }
        }
    }

    std::string_view s_;
    std::string& out_;
    std::string_view name_;
    std::string_view value_;
    WatchedMembers* watched_;
    std::vector<SortedShape::Hole>* holes_;
    bool replaced_ = false;
    bool in_replaced_ = false;  // within the value being replaced: its strings are not holes
    bool holes_right_ = true;
};

}  // namespace

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched) {
    const std::size_t mark = out.size();
    out.reserve(mark + text.size() + value.size());
    if (watched) clear_watched(*watched);
    if (SortedCopy(text, out, name, value, watched).run()) return true;
    out.resize(mark);
    return false;
}

SortedSetMember append_sorted_set_member(std::string& out, std::string_view text, std::string_view name,
                                         std::string_view value, WatchedMembers* watched) {
    SortedSetMember made;
    if (append_sorted_with_member(out, text, name, value, watched)) {
        made.outcome = SortedSetMember::Outcome::Walked;
        return made;
    }
    auto doc = parse(text);
    if (!doc) return made;
    made.tree = std::move(*doc);
    Value* member = made.tree->is_object() ? made.tree->find(name) : nullptr;
    auto parsed_value = member ? parse(value) : std::expected<Value, ParseError>();
    if (!member || !parsed_value) {
        made.outcome = SortedSetMember::Outcome::NoMember;
        return made;
    }
    *member = std::move(*parsed_value);
    out.reserve(out.size() + std::max<std::size_t>(128, text.size() + value.size()));
    write_to(out, *made.tree, Style::Sorted);
    made.outcome = SortedSetMember::Outcome::Parsed;
    return made;
}

namespace {

void encode_names(std::string& into, std::span<const std::string_view> names) {
    into.clear();
    for (std::string_view n : names) {
        const std::size_t size = n.size();
        into.append(reinterpret_cast<const char*>(&size), sizeof size);
        into.append(n);
    }
}

bool same_names(std::string_view encoded, std::span<const std::string_view> names) {
    for (std::string_view n : names) {
        std::size_t size = 0;
        if (encoded.size() < sizeof size) return false;
        std::memcpy(&size, encoded.data(), sizeof size);
        encoded.remove_prefix(sizeof size);
        if (size != n.size() || !encoded.starts_with(n)) return false;
        encoded.remove_prefix(size);
    }
    return encoded.empty();
}

// The holes' indexes in copy order (an insertion sort: a few holes).
void order_holes(SortedShape& shape) {
    shape.in_copy.clear();
    for (std::size_t k = 0; k < shape.holes.size(); ++k) {
        std::size_t j = shape.in_copy.size();
        shape.in_copy.push_back(static_cast<std::uint8_t>(k));
        for (; j > 0 && shape.holes[shape.in_copy[j - 1]].copy_begin > shape.holes[k].copy_begin; --j)
            shape.in_copy[j] = shape.in_copy[j - 1];
        shape.in_copy[j] = static_cast<std::uint8_t>(k);
    }
}

// The copy of `text` made from the shape of the last one: the bytes between the holes must be
// those of the last text, each hole a string content without an escape or a control byte (and
// valid UTF-8). False, with `out` untouched, for any other text.
bool copy_by_shape(std::string& out, std::string_view text, const SortedShape& shape,
                   std::array<std::string_view, SortedShape::max_holes>& strings) {
    const std::string_view was = shape.text;
    const char* const end = text.data() + text.size();
    std::size_t q = 0;
    std::size_t p = 0;
    std::size_t size = shape.copy.size();
    for (std::size_t k = 0; k < shape.holes.size(); ++k) {
        const SortedShape::Hole& h = shape.holes[k];
        const std::size_t fixed = h.text_begin - p;
        if (text.size() - q < fixed || std::memcmp(text.data() + q, was.data() + p, fixed) != 0) return false;
        q += fixed;
        const std::size_t begin = q;
        bool high = false;
        for (;;) {
            q += high ? detail::plain_run<false>(text.data() + q, end) : detail::plain_run<true>(text.data() + q, end);
            if (q >= text.size()) return false;
            const auto c = static_cast<unsigned char>(text[q]);
            if (c == '"') break;
            if (c < 0x80) return false;  // an escape or a control byte: left to the walk
            high = true;
            ++q;
        }
        strings[k] = text.substr(begin, q - begin);
        if (high && !core::text::is_valid_utf8(strings[k])) return false;
        size = size - (h.copy_end - h.copy_begin) + strings[k].size();
        p = h.text_end;
    }
    if (text.size() - q != was.size() - p || std::memcmp(text.data() + q, was.data() + p, was.size() - p) != 0)
        return false;
    out.reserve(out.size() + size);
    std::size_t at = 0;
    for (const std::uint8_t k : shape.in_copy) {
        const SortedShape::Hole& h = shape.holes[k];
        out.append(shape.copy, at, h.copy_begin - at);
        out.append(strings[k]);
        at = h.copy_end;
    }
    out.append(shape.copy, at);
    return true;
}

}  // namespace

bool append_sorted_from_shape(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                              WatchedMembers* watched, SortedShape& shape) {
    std::array<std::string_view, SortedShape::max_holes>& strings = shape.strings;
    if (!shape.valid || shape.name != name || shape.value != value ||
        (watched && !(shape.watched_none && same_names(shape.watched_names, watched->names))) ||
        !copy_by_shape(out, text, shape, strings))
        return false;
    if (watched) clear_watched(*watched);  // the same top-level keys: none of them there
    ++shape.reused;
    if (!shape.settled) {
        // The strings the second text of this shape has as the first had them (an id, an
        // object type) are taken as fixed bytes from now on: fewer pieces to match and write.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < shape.holes.size(); ++k) {
            const SortedShape::Hole& h = shape.holes[k];
            if (strings[k] == std::string_view(shape.text).substr(h.text_begin, h.text_end - h.text_begin)) continue;
            strings[kept] = strings[k];
            shape.holes[kept++] = h;
        }
        shape.holes.resize(kept);
        order_holes(shape);
        shape.settled = true;
        ++shape.made;
    }
    return true;
}

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched, SortedShape& shape) {
    if (append_sorted_from_shape(out, text, name, value, watched, shape)) return true;
    const std::size_t mark = out.size();
    out.reserve(mark + text.size() + value.size());
    if (watched) clear_watched(*watched);
    shape.valid = false;
    shape.holes.clear();
    SortedCopy copy(text, out, name, value, watched, &shape.holes);
    if (!copy.run()) {
        out.resize(mark);
        return false;
    }
    if (!copy.holes_right()) return true;
    if (watched) {
        if (watched->repeated) return true;
        for (const auto& f : watched->found)
            if (f) return true;
    }
    shape.text.assign(text);
    shape.copy.assign(out, mark);
    shape.name.assign(name);
    shape.value.assign(value);
    shape.watched_none = watched != nullptr;
    if (watched) encode_names(shape.watched_names, watched->names);
    for (SortedShape::Hole& h : shape.holes) {
        h.copy_begin -= mark;
        h.copy_end -= mark;
    }
    order_holes(shape);
    shape.settled = false;
    shape.valid = true;
    ++shape.made;
    return true;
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
