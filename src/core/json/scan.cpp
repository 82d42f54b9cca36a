/*
 * Walks JSON text with a single byte cursor, building no tree, and hands each top-level member's
 * key and value range to a callback. UTF-8 is checked before a walk starts, because the walk
 * itself lets bytes above 0x7F through. A walk can refuse text that is still valid JSON, such as
 * an object with an escaped top-level key, so read_top_level_members and top_level_member turn to
 * the full parse after a refusal, while the other readers return none or false. Key views and
 * offsets point into the caller's text and hold while its bytes stay unchanged.
 */
#include "core/json/scan.hpp"

#include <algorithm>
#include <cstring>
#include <bit>
#include <limits>
#include <memory>
#include <utility>

#include "core/json/bytes.hpp"
#include "core/json/parse.hpp"
#include "core/text/utf8.hpp"

namespace vorn::core::json {

using detail::clear_watched;
using detail::note_watched;
using detail::parsed_read;

namespace {

// One scanner serves one walk: nothing rewinds the cursor or the depth, and after a failure both
// stay where the walk stopped.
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
                // Keys are compared as raw bytes, so one written with an escape could equal a name
                // without matching it; the walk gives up instead of missing it.
                if (!string(escaped) || escaped) return false;
                ScannedMember m;
                // Cuts off both quotes. For `{"ab":1}` key_begin is 1 and the cursor stands at 5
                // after the string, so the key is the 5 - 1 - 2 = 2 bytes from index 2.
                m.key = s_.substr(key_begin + 1, i_ - key_begin - 2);
                skip_space();
                if (!take(':')) return false;
                skip_space();
                m.value_begin = i_;
                if (!value()) return false;
                m.value_end = i_;
                if (!on_member(std::as_const(m))) return false;
                skip_space();
                // After a comma the loop demands another key, so `{"a":1,}` fails on the closing
                // brace.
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

    // Leaves the cursor just past the closing quote. `escaped` is set but never cleared here, so
    // the caller must pass it in as false.
    bool string(bool& escaped) {
        if (!take('"')) return false;
        while (!at_end()) {
            // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed
            // and be refused as control characters.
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
                    // Setting bit 0x20 turns an upper-case hex letter into lower case: 'B' becomes
                    // 'b', giving 1 + 10 = 11.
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
        // The sign is optional, so the result is ignored.
        take('-');
        if (take('0')) {
            // A leading zero must stand alone: `0.5` goes on, `01` is refused.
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

    // What follows the word is left to the caller: `truex` passes here, then fails because `x` is
    // neither a comma nor a closing bracket. The substr is cut short at the end of the text, so a
    // partial word just compares unequal.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Called with the cursor on the opening bracket; recurses through value(), with the depth
    // limit bounding the recursion. The top-level object is already level 1, so with a limit of 2
    // `{"a":[1]}` passes and `{"a":[[1]]}` fails.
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
                // Nested keys are not reported to the callback, so an escape in one does no harm
                // and `escaped` goes unread.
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
                // Any other character lands here too and fails for want of a digit.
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
        // A second match settles the answer, so the walk stops there.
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

namespace detail {

// Notes one top-level member for `watched`.
void note_watched(WatchedMembers& watched, const ScannedMember& m) {
    for (std::size_t k = 0; k < watched.names.size() && k < watched.found.size(); ++k) {
        const std::string_view name = watched.names[k];
        // Cheap tests on length and first byte come before the full comparison. Equal lengths and
        // a non-empty name make both front() calls valid.
        if (m.key.size() != name.size() || (!name.empty() && m.key.front() != name.front()) || m.key != name) continue;
        // The first match is kept: `{"a":1,"a":2}` leaves the range of 1 in `found` and sets
        // `repeated`.
        if (watched.found[k]) watched.repeated = true;
        else watched.found[k] = m;
    }
}

// Follows the `within` chain to its end, so that chain must not loop back on itself.
void clear_watched(WatchedMembers& watched) {
    watched.repeated = false;
    for (auto& f : watched.found) f.reset();
    if (watched.within) clear_watched(*watched.within);
}

}  // namespace detail

bool scan_members(std::string_view text, WatchedMembers& watched) {
    // Cleared before any check, so a refused text leaves no ranges from an earlier one. A walk
    // that fails midway does leave the members noted up to that point.
    clear_watched(watched);
    if (!core::text::is_valid_utf8(text)) return false;
    return Scanner(text, max_depth).each_top_level([&](const ScannedMember& m) {
        note_watched(watched, m);
        return true;
    });
}

namespace detail {

// The read left to the full parse: nothing watched, the tree (or not JSON).
TopLevelRead parsed_read(std::string_view text, WatchedMembers& watched, TopLevelRead read) {
    // Drops what a failed walk noted, and resets `repeated` as well. When the parse fails, `read`
    // goes back as it came, so the caller must pass it in with `way` at NotJson.
    clear_watched(watched);
    auto parsed = parse(text);
    if (!parsed) return read;
    read.way = TopLevelRead::Way::Parsed;
    read.tree = std::move(*parsed);
    return read;
}

}  // namespace detail

TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched) {
    TopLevelRead read;
    if (scan_members(text, watched) && !watched.repeated) {
        read.way = TopLevelRead::Way::Scanned;
        return read;
    }
    return parsed_read(text, watched, std::move(read));
}

// `value` goes in unchecked, so the result is valid JSON only if `value` is. Setting `a` to `22`
// in `{"a": 1}` replaces bytes 6 to 7, and 8 - 1 + 2 = 9 bytes are reserved.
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
                // Ends up holding the last match, which is harmless because `found` is read only
                // when there was no repeat.
                found = m;
            }
            return true;
        });
        if (whole) {
            // A completed walk has seen every top-level key unescaped, so a missing name is final
            // and needs no parse.
            if (!found) return std::nullopt;
            if (!repeated) {
                auto parsed = parse(text.substr(found->value_begin, found->value_end - found->value_begin));
                if (parsed) return std::move(*parsed);
            }
        }
    }
    // Reached when the walk could not read the text, when the name is repeated, or when the value
    // did not parse alone.
    auto parsed = parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value* v = parsed->find(name);
    if (!v) return std::nullopt;
    // Looked up again because `v` points to a const Value, and moving through it would copy.
    return std::move(*parsed->find(name));
}

}  // namespace vorn::core::json
