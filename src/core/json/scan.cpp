#include "core/json/scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <bit>
#include <limits>
#include <memory>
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
    if (watched.within) clear_watched(*watched.within);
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

namespace {

// The read left to the full parse: nothing watched, the tree (or not JSON).
TopLevelRead parsed_read(std::string_view text, WatchedMembers& watched, TopLevelRead read) {
    clear_watched(watched);
    auto parsed = parse(text);
    if (!parsed) return read;
    read.way = TopLevelRead::Way::Parsed;
    read.tree = std::move(*parsed);
    return read;
}

}  // namespace

TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched) {
    TopLevelRead read;
    if (scan_members(text, watched) && !watched.repeated) {
        read.way = TopLevelRead::Way::Scanned;
        return read;
    }
    return parsed_read(text, watched, std::move(read));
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

// The edits, in ascending order of position, that set `members` (pairs of name and JSON text)
// in a text in the sorted compact form (see set_sorted_members), from its scanned members.
template <class Pair>
std::optional<std::vector<Splice>> member_splices(std::string_view text, const std::vector<ScannedMember>& members_read,
                                                  std::span<const Pair> members,
                                                  std::span<const std::string_view> watched) {
    const std::vector<ScannedMember>* scanned = &members_read;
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

    auto append_member = [](std::string& out, const Pair& set) {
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

std::optional<std::vector<Splice>> sorted_member_splices(
    std::string_view text, std::span<const std::pair<std::string_view, std::string>> members,
    std::span<const std::string_view> watched) {
    auto scanned = scan_object(text);
    if (!scanned) return std::nullopt;
    return member_splices(text, *scanned, members, watched);
}

// Appends `text` with `splices` made in it.
void append_spliced(std::string& out, std::string_view text, const std::vector<Splice>& splices) {
    std::size_t size = text.size();
    for (const Splice& s : splices) size = size - s.erase + s.insert.size();
    out.reserve(out.size() + size);
    std::size_t at = 0;
    for (const Splice& s : splices) {
        out.append(text.substr(at, s.at - at));
        out += s.insert;
        at = s.at + s.erase;
    }
    out.append(text.substr(at));
}

}  // namespace

namespace {

// A member the sorted copy sets at the top level of the object: the first member of that name
// gets `value` (a JSON text), and where there is none the member goes in at its place in the
// order. With `on` false it is left as the text has it.
struct SetMember {
    std::string_view name;
    std::string_view value;
    bool on = true;
};

// The sorted compact copy of a text (see append_sorted_with_member), made in two passes over it.
// The first checks the text as the parser would (nesting, strings and their escapes, UTF-8 inside
// strings, numbers, literals, white space) and indexes it: each value is noted with where it
// stands, and each object's members are put in key order (a stable sort: equal keys keep their
// order, as the writer keeps them) once the object has ended. The second writes the copy from the
// index, each member in its place at once, into room taken before it starts; nothing is moved
// afterwards. With `holes`, the string values copied as they stand are noted there (the first
// ones in text order, where they went in the copy).
class SortedCopy {
public:
    SortedCopy(std::string_view text, std::span<SetMember> set, WatchedMembers* watched,
               std::vector<SortedShape::Hole>* holes = nullptr)
        : s_(text), set_(set), watched_(watched), holes_(holes), items_(tls().items), open_(tls().open) {
        items_.clear();
        open_.clear();
        if (watched_) {
            for (const std::string_view name : watched_->names) {
                if (name.empty()) watched_first_bytes_ = ~std::uint64_t{0};
                else watched_first_bytes_ |= std::uint64_t{1} << (static_cast<unsigned char>(name[0]) & 63);
            }
        }
    }
    // The room a large text took is let go, so that a thread does not hold it afterwards.
    ~SortedCopy() {
        items_.release_above(kept_items);
        open_.release_above(kept_items);
    }
    SortedCopy(const SortedCopy&) = delete;
    SortedCopy& operator=(const SortedCopy&) = delete;

    // The first pass. False where the text is not one valid object or is left to the full parse
    // (a key with an escape, a number with an exponent or of more than 300 characters, deep
    // nesting, a text of 4 GB or more).
    bool index() {
        if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
        const char* const begin = s_.data();
        const char* const end = begin + s_.size();
        const char* p = skip_space(begin, end);
        if (p == end || *p != '{') return false;
        // The containers being read: the root, then one per level.
        std::array<Frame, depth_limit + 1> frames;
        int depth = 1;
        frames[1] = Frame{0, 0, static_cast<std::uint32_t>(p - begin), true, true, false, false};
        p = skip_space(p + 1, end);
        if (p != end && *p == '}') {
            ++p;
            return skip_space(p, end) == end;
        }
        for (;;) {
            Frame& f = frames[depth];
            Item item;
            // An object member's key and colon.
            if (f.object) {
                if (p == end || *p != '"') return false;
                bool escaped = false;
                bool high = false;
                const char* close = string_end(p, end, escaped, high);
                if (!close || escaped) return false;  // escaped keys: the full parse
                item.key_at = static_cast<std::uint32_t>(p + 1 - begin);
                item.key_size = static_cast<std::uint32_t>(close - p - 1);
                item.prefix = key_prefix(p + 1, close, end);
                p = close + 1;
                if (p == end || *p != ':') {
                    p = skip_space(p, end);
                    if (p == end || *p != ':') return false;
                }
                p = skip_space(p + 1, end);
                if (depth == 1) {
                    for (std::size_t k = 0; k < set_.size(); ++k) {
                        if (found(k) || !same(key_of(item), set_[k].name)) continue;
                        found_ |= 1u << k;
                        item.set = static_cast<std::uint8_t>(k);
                        break;
                    }
                }
            }
            if (p == end) return false;
            const char* const value_at = p;
            switch (*p) {
                case '{':
                case '[': {
                    if (depth + 1 > depth_limit) return false;
                    item.kind = *p == '{' ? Kind::Object : Kind::Array;
                    open_.push(item);
                    Frame& inner = frames[depth + 1];
                    inner = Frame{static_cast<std::uint32_t>(open_.size), 0, static_cast<std::uint32_t>(value_at - begin),
                                  *p == '{', true, f.no_holes || item.set != none,
                                  depth == 1 && *p == '{' && watches_within(item)};
                    p = skip_space(p + 1, end);
                    if (p != end && *p == (inner.object ? '}' : ']')) {
                        ++p;
                        break;  // empty: ended at once
                    }
                    ++depth;
                    continue;
                }
                case '"': {
                    bool escaped = false;
                    bool high = false;
                    const char* close = string_end(p, end, escaped, high);
                    if (!close) return false;
                    item.begin = static_cast<std::uint32_t>(p - begin);
                    item.end = static_cast<std::uint32_t>(close + 1 - begin);
                    item.kind = escaped ? Kind::Escaped : Kind::Plain;
                    if (!escaped && holes_ && !f.no_holes && item.set == none && holes_->size() < SortedShape::max_holes) {
                        item.hole = static_cast<std::uint8_t>(holes_->size());
                        holes_->push_back({item.begin + 1u, item.end - 1u, 0, 0});
                    }
                    p = close + 1;
                    open_.push(item);
                    break;
                }
                case 't':
                case 'f':
                case 'n': {
                    const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
                    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
                        return false;
                    item.begin = static_cast<std::uint32_t>(p - begin);
                    p += word.size();
                    item.end = static_cast<std::uint32_t>(p - begin);
                    open_.push(item);
                    break;
                }
                default: {
                    const char* after = number_end(p, end);
                    if (!after) return false;
                    item.begin = static_cast<std::uint32_t>(p - begin);
                    item.end = static_cast<std::uint32_t>(after - begin);
                    p = after;
                    open_.push(item);
                }
            }
            // A value has ended (`p` just past it) in the container at `depth`: what follows it,
            // and each container that ends there in turn.
            for (;;) {
                Frame& at = frames[depth];
                const Item& done = open_.back();
                if (at.object) {
                    // The member before it is the item before it (the values of a container
                    // that has ended have left `open_`).
                    if (at.count > 0 && key_less(done, open_[open_.size - 2])) at.in_order = false;
                    // (A key whose first byte starts none of the watched names is passed over at once.)
                    if (depth == 1 && watched_ &&
                        (watched_first_bytes_ >> ((done.key_size ? static_cast<unsigned char>(s_[done.key_at]) : 0) & 63) & 1)) {
                        const std::string_view key = key_of(done);
                        const std::size_t value_begin = done.kind == Kind::Object || done.kind == Kind::Array
                                                            ? frames[2].value_at
                                                            : done.begin;
                        note_watched(*watched_, ScannedMember{key, value_begin, static_cast<std::size_t>(p - begin)});
                    } else if (depth == 2 && at.within) {
                        const std::size_t value_begin = done.kind == Kind::Object || done.kind == Kind::Array
                                                            ? frames[3].value_at
                                                            : done.begin;
                        note_watched(*watched_->within,
                                     ScannedMember{key_of(done), value_begin, static_cast<std::size_t>(p - begin)});
                    }
                }
                ++at.count;
                p = skip_space(p, end);
                if (p == end) return false;
                if (*p == ',') {
                    p = skip_space(p + 1, end);
                    break;
                }
                if (*p != (at.object ? '}' : ']')) return false;
                ++p;
                Item& container = depth == 1 ? root_ : open_[at.base - 1];
                if (at.object && !at.in_order) sort(open_.data.get() + at.base, open_.size - at.base);
                container.begin = static_cast<std::uint32_t>(items_.size);  // its values, in `items_`
                container.end = static_cast<std::uint32_t>(open_.size - at.base);
                open_.move_to(items_, at.base);
                if (--depth == 0) return skip_space(p, end) == end;
            }
        }
    }

    // Whether set member `k` stands in the text (after index()).
    [[nodiscard]] bool found(std::size_t k) const { return (found_ >> k) & 1u; }

    // The second pass: appends the copy to `out`, the set members that are on set in it.
    void write(std::string& out) {
        std::size_t room = s_.size() + slack;
        for (const SetMember& m : set_)
            if (m.on) room += m.value.size() + quoted_size_bound(m.name.size()) + 2;
        out_ = &out;
        const std::size_t start = out.size();
        start_ = start;
        out.resize(start + room);
        char* const end = write_object(out.data() + start, root_, true);
        out.resize(static_cast<std::size_t>(end - out.data()));
    }

    // The write notes in `slots` (one per set member, in their order) where each set member that
    // is off stands in the copy, or where it would go in.
    void note_slots(OpenSortedCopy::Open* slots) { slots_ = slots; }

    static constexpr std::size_t max_set = 4;

private:
    static constexpr int depth_limit = 64;  // deeper texts are left to the full parse
    static constexpr std::uint8_t none = 0xFF;
    static constexpr std::size_t slack = 16;
    static constexpr std::size_t kept_items = 16384;  // the index room a thread keeps between texts  // room past the copy for short runs copied a block at a time

    enum class Kind : std::uint8_t {
        Plain,    // copied as it stands: a number, a literal, a string without an escape
        Escaped,  // a string with an escape: decoded and written again
        Object,
        Array,
    };

    // One value of the text; for an object member, its key too.
    struct Item {
        std::uint64_t prefix = 0;  // the key's first bytes, to order keys by (see key_prefix)
        std::uint32_t key_at = 0;  // the key's content (its quotes stand around it in the text)
        std::uint32_t key_size = 0;
        std::uint32_t begin = 0;  // the value's bytes in the text; for a container, its values in `items_`
        std::uint32_t end = 0;    // (from `begin`, `end` of them, in the order they are written)
        Kind kind = Kind::Plain;
        std::uint8_t set = none;   // the set member that names it
        std::uint8_t hole = none;  // its index in `holes_`
    };

    // A container being read: its values so far stand in `open_` from `base` on. (No default
    // values: the frames of the levels a text does not reach are never touched.)
    struct Frame {
        std::uint32_t base;
        std::uint32_t count;
        std::uint32_t value_at;  // where it begins in the text
        bool object;
        bool in_order;
        bool no_holes;  // within a value that may be set: its strings are not holes
        bool within;    // the top-level member whose own members are watched too
    };

    // Items one after the other, in room that only grows.
    struct Items {
        std::unique_ptr<Item[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;

        void clear() { size = 0; }
        void release_above(std::size_t items) {
            if (capacity <= items) return;
            data.reset();
            size = capacity = 0;
        }
        void reserve(std::size_t n) {
            if (n <= capacity) return;
            const std::size_t grown = std::max<std::size_t>({n, capacity * 2, 64});
            auto more = std::make_unique_for_overwrite<Item[]>(grown);
            if (size) std::memcpy(more.get(), data.get(), size * sizeof(Item));
            data = std::move(more);
            capacity = grown;
        }
        void push(const Item& item) {
            if (size == capacity) reserve(size + 1);
            data[size++] = item;
        }
        Item& back() { return data[size - 1]; }
        Item& operator[](std::size_t k) { return data[k]; }
        // Moves the items from `from` on to the end of `into`.
        void move_to(Items& into, std::size_t from) {
            const std::size_t n = size - from;
            into.reserve(into.size + n);
            if (n) std::memcpy(into.data.get() + into.size, data.get() + from, n * sizeof(Item));
            into.size += n;
            size = from;
        }
    };

    // The index's room, kept per thread from text to text.
    struct Room {
        Items items;  // the values of each container, once it has ended
        Items open;   // the values of the containers being read
    };
    static Room& tls() {
        thread_local Room room;
        return room;
    }

    std::string_view key_of(const Item& item) const { return {s_.data() + item.key_at, item.key_size}; }

    // Whether the top-level member `item` (an object) is the first one of the name whose own
    // members are watched.
    bool watches_within(const Item& item) const {
        if (!watched_ || !watched_->within || watched_->within_of >= watched_->names.size()) return false;
        return !watched_->found[watched_->within_of] && same(key_of(item), watched_->names[watched_->within_of]);
    }

    // The first eight bytes of a key (from `key` to `close`, `end` the text's end) as a big-endian
    // number, padded with zeros: keys hold no zero byte (a control byte is refused), so keys
    // whose prefixes differ are in the order of their prefixes.
    static std::uint64_t key_prefix(const char* key, const char* close, const char* end) {
        const std::size_t n = static_cast<std::size_t>(close - key);
        if (n == 0) return 0;
        std::uint64_t w = 0;
        if (end - key >= 8) {
            w = text::words::load(key);
            if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
        } else {
            for (std::size_t k = 0; k < n && k < 8; ++k)
                w |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[k])) << (56 - 8 * k);
        }
        if (n < 8) w &= ~std::uint64_t{0} << (64 - 8 * n);
        return w;
    }

    bool key_less(const Item& a, const Item& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (a.key_size <= 8 && b.key_size <= 8) return a.key_size < b.key_size;
        return less(key_of(a), key_of(b));
    }

    // Byte order, as the sorted writer orders keys.
    static bool less(std::string_view a, std::string_view b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t k = 0; k < n; ++k)
            if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
        return a.size() < b.size();
    }
    static bool same(std::string_view a, std::string_view b) {
        return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
    }

    [[gnu::always_inline]] static const char* skip_space(const char* p, const char* end) {
        while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        return p;
    }

    // The end of the plain run at `q` (see detail::plain_run), a block at a time.
    template <bool ascii_only>
    [[gnu::always_inline]] static const char* plain_end(const char* q, const char* end) {
        while (static_cast<std::size_t>(end - q) >= detail::block_size) {
            const std::size_t at = detail::first_special<ascii_only>(q);
            if (at != detail::block_size) return q + at;
            q += detail::block_size;
        }
        return q + detail::plain_run<ascii_only>(q, end);
    }

    static int hex_value(char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    }

    // The closing quote of the string whose opening quote is at `p`, the string checked (its
    // escapes, no control bytes, valid UTF-8); null where it is not a valid string. `escaped`
    // tells whether it holds an escape.
    [[gnu::always_inline]] static const char* string_end(const char* p, const char* end, bool& escaped, bool& high) {
        const char* q = p + 1;
        for (;;) {
            q = high ? plain_end<false>(q, end) : plain_end<true>(q, end);
            if (q == end) return nullptr;
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') break;
            if (c >= 0x80) {
                high = true;
                ++q;
                continue;
            }
            if (c != '\\') return nullptr;  // a control byte
            escaped = true;
            if (end - q < 2) return nullptr;
            const char e = q[1];
            if (e == 'u') {
                if (end - q < 6) return nullptr;
                unsigned code = 0;
                for (std::size_t k = 2; k < 6; ++k) {
                    const int h = hex_value(q[k]);
                    if (h < 0) return nullptr;
                    code = code * 16 + static_cast<unsigned>(h);
                }
                // Surrogate pairs are left to the parser (it checks that they pair up).
                if (code >= 0xD800 && code <= 0xDFFF) return nullptr;
                q += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                q += 2;
            } else {
                return nullptr;
            }
        }
        if (high && !core::text::is_valid_utf8(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1))))
            return nullptr;
        return q;
    }

    static const char* digits_end(const char* p, const char* end) {
        while (p != end && *p >= '0' && *p <= '9') ++p;
        return p;
    }

    // The end of the number at `p`, copied as it stands; null where it is not one, and where it
    // has an exponent or more than 300 characters (left to the full parse: it may be out of range).
    static const char* number_end(const char* p, const char* end) {
        const char* const start = p;
        if (*p == '-') ++p;
        if (p != end && *p == '0') {
            ++p;
            if (p != end && *p >= '0' && *p <= '9') return nullptr;
        } else {
            const char* d = digits_end(p, end);
            if (d == p) return nullptr;
            p = d;
        }
        if (p != end && *p == '.') {
            const char* d = digits_end(p + 1, end);
            if (d == p + 1) return nullptr;
            p = d;
        }
        if (p != end && (*p == 'e' || *p == 'E')) return nullptr;
        if (p - start > 300) return nullptr;
        return p;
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

    void sort(Item* members, std::size_t count) const {
        const auto key_less = [this](const Item& a, const Item& b) { return this->key_less(a, b); };
        if (count <= 32) {
            // A stable insertion sort (objects are small).
            for (std::size_t k = 1; k < count; ++k) {
                const Item m = members[k];
                std::size_t j = k;
                for (; j > 0 && key_less(m, members[j - 1]); --j) members[j] = members[j - 1];
                members[j] = m;
            }
        } else {
            std::stable_sort(members, members + count, key_less);
        }
    }

    static char* put(char* p, std::string_view bytes) {
        std::memcpy(p, bytes.data(), bytes.size());
        return p + bytes.size();
    }
    // Bytes of the text: a short run is copied as one block (the room has the slack for it).
    char* put_text(char* p, std::uint32_t at, std::uint32_t size) const {
        const char* from = s_.data() + at;
        if (size <= slack && s_.size() - at >= slack) std::memcpy(p, from, slack);
        else std::memcpy(p, from, size);
        return p + size;
    }

    char* write_value(char* p, const Item& item) {
        switch (item.kind) {
            case Kind::Plain:
                if (item.hole != none) {
                    SortedShape::Hole& hole = (*holes_)[item.hole];
                    hole.copy_begin = static_cast<std::size_t>(p - out_->data()) + 1;
                    hole.copy_end = hole.copy_begin + (hole.text_end - hole.text_begin);
                }
                return put_text(p, item.begin, item.end - item.begin);
            case Kind::Escaped: return write_escaped(p, item);
            case Kind::Object: return write_object(p, item, false);
            case Kind::Array: {
                *p++ = '[';
                const Item* values = items_.data.get() + item.begin;
                for (std::uint32_t k = 0; k < item.end; ++k) {
                    if (k) *p++ = ',';
                    p = write_value(p, values[k]);
                }
                *p++ = ']';
                return p;
            }
        }
        return p;
    }

    // A string with escapes, decoded and written as the writer writes it; the room grows where
    // that takes more bytes than the text did.
    char* write_escaped(char* p, const Item& item) {
        thread_local std::string decoded;
        thread_local std::string quoted;
        decode(s_.substr(item.begin + 1, item.end - item.begin - 2), decoded);
        quoted.clear();
        append_quoted(quoted, decoded);
        const std::size_t had = item.end - item.begin;
        if (quoted.size() > had) {
            const std::size_t at = static_cast<std::size_t>(p - out_->data());
            out_->resize(out_->size() + (quoted.size() - had));
            p = out_->data() + at;
        }
        return put(p, quoted);
    }

    void note_present(std::size_t k, std::size_t value_at, const char* end) {
        slots_[k].at = value_at - start_;
        slots_[k].size = static_cast<std::size_t>(end - out_->data()) - value_at;
        slots_[k].present = true;
    }
    void note_missing(std::size_t k, const char* at, bool after_member) {
        slots_[k].at = static_cast<std::size_t>(at - out_->data()) - start_;
        slots_[k].size = 0;
        slots_[k].present = false;
        slots_[k].after_member = after_member;
    }

    static char* insert_member(char* p, const SetMember& m, bool first) {
        if (!first) *p++ = ',';
        p = write_quoted(p, m.name);
        *p++ = ':';
        return put(p, m.value);
    }

    // An object's members in their order; at the top level, the set members put in.
    char* write_object(char* p, const Item& item, bool top) {
        *p++ = '{';
        // Whether a member was written yet, by offset: an escaped string may move the copy, so
        // a pointer into it would be stale (and might even match a later place by chance).
        const std::size_t open = static_cast<std::size_t>(p - out_->data());
        const auto first = [&](const char* at) { return static_cast<std::size_t>(at - out_->data()) == open; };
        std::size_t next = 0;  // the next set member that may go in
        const Item* members = items_.data.get() + item.begin;
        for (std::uint32_t k = 0; k < item.end; ++k) {
            const Item& m = members[k];
            if (top) {
                for (; next < set_.size() && less(set_[next].name, key_of(m)); ++next) {
                    if (set_[next].on && !found(next)) p = insert_member(p, set_[next], first(p));
                    else if (slots_ && !found(next)) note_missing(next, p, !first(p));
                }
            }
            if (!first(p)) *p++ = ',';
            p = put_text(p, m.key_at - 1, m.key_size + 2);
            *p++ = ':';
            if (m.set != none && set_[m.set].on) {
                p = put(p, set_[m.set].value);
            } else {
                // (An escaped string may move the copy: its place is kept as an offset.)
                const std::size_t value_at = static_cast<std::size_t>(p - out_->data());
                p = write_value(p, m);
                if (slots_ && m.set != none) note_present(m.set, value_at, p);
            }
        }
        if (top) {
            for (; next < set_.size(); ++next) {
                if (set_[next].on && !found(next)) p = insert_member(p, set_[next], first(p));
                else if (slots_ && !found(next)) note_missing(next, p, !first(p));
            }
        }
        *p++ = '}';
        return p;
    }

    std::string_view s_;
    std::span<SetMember> set_;
    WatchedMembers* watched_;
    std::vector<SortedShape::Hole>* holes_;
    Items& items_;
    Items& open_;
    Item root_;
    std::uint32_t found_ = 0;
    std::uint64_t watched_first_bytes_ = 0;  // the first bytes of the watched names, each modulo 64
    std::string* out_ = nullptr;
    std::size_t start_ = 0;  // where the copy begins in `out_`
    OpenSortedCopy::Open* slots_ = nullptr;
};
}  // namespace

bool append_sorted_with_member(std::string& out, std::string_view text, std::string_view name, std::string_view value,
                               WatchedMembers* watched) {
    if (watched) clear_watched(*watched);
    SetMember set[] = {{name, value}};
    SortedCopy copy(text, set, watched);
    if (!copy.index() || !copy.found(0)) return false;
    copy.write(out);
    return true;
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

// Whether a default member goes in, from where its holders stand: `value_of(name)` gives the
// value text of the first member of that name, or none.
template <class ValueOf>
bool fill_wanted(const DefaultMember& fill, ValueOf&& value_of) {
    for (std::string_view holder : fill.holders)
        if (const std::optional<bool> is_null = value_of(holder)) return *is_null;
    return true;
}

constexpr std::size_t max_holders = 4;

}  // namespace

SortedEditMade append_sorted_edit(std::string& out, std::string_view text, const SortedEdit& edit) {
    SortedEditMade made;
    const bool walkable = edit.set.size() < SortedCopy::max_set && (!edit.fill || edit.fill->holders.size() <= max_holders);
    // The members to set in name order, the default one among them (on until its holders say).
    std::array<SetMember, SortedCopy::max_set> members;
    std::size_t count = 0;
    std::size_t fill_at = SortedCopy::max_set;
    if (walkable) {
        for (const auto& [name, value] : edit.set) {
            if (edit.fill && fill_at == SortedCopy::max_set && edit.fill->name < name) {
                fill_at = count;
                members[count++] = {edit.fill->name, edit.fill->value};
            }
            members[count++] = {name, value};
        }
        if (edit.fill && fill_at == SortedCopy::max_set) {
            fill_at = count;
            members[count++] = {edit.fill->name, edit.fill->value};
        }
    }
    const std::span<SetMember> to_set(members.data(), count);
    const std::span<const std::string_view> holders = edit.fill ? edit.fill->holders : std::span<const std::string_view>();

    if (walkable && edit.sorted_form) {
        if (auto scanned = scan_object(text)) {
            if (edit.fill) {
                members[fill_at].on = fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
                    for (const ScannedMember& m : *scanned)
                        if (m.key == holder) return text.substr(m.value_begin, m.value_end - m.value_begin) == "null";
                    return std::nullopt;
                });
            }
            std::array<std::pair<std::string_view, std::string_view>, SortedCopy::max_set> pairs;
            std::size_t on = 0;
            for (const SetMember& m : to_set)
                if (m.on) pairs[on++] = {m.name, m.value};
            if (auto splices = member_splices(text, *scanned, std::span<const std::pair<std::string_view, std::string_view>>(pairs.data(), on), holders)) {
                append_spliced(out, text, *splices);
                made.outcome = SortedEditMade::Outcome::Spliced;
                made.filled = edit.fill && members[fill_at].on;
                return made;
            }
            if (edit.fill) members[fill_at].on = true;
        }
    }

    if (walkable) {
        std::array<std::optional<ScannedMember>, max_holders> found;
        WatchedMembers watched{holders, std::span(found.data(), holders.size())};
        SortedCopy copy(text, to_set, edit.fill ? &watched : nullptr);
        if (copy.index()) {
            if (edit.fill) {
                members[fill_at].on = fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
                    const std::size_t k = static_cast<std::size_t>(std::find(holders.begin(), holders.end(), holder) - holders.begin());
                    if (!found[k]) return std::nullopt;
                    return text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin) == "null";
                });
            }
            copy.write(out);
            made.outcome = SortedEditMade::Outcome::Walked;
            made.filled = edit.fill && members[fill_at].on;
            return made;
        }
    }

    auto doc = parse(text);
    if (!doc) return made;
    std::size_t room = text.size();
    if (doc->is_object()) {
        const bool fill = edit.fill && fill_wanted(*edit.fill, [&](std::string_view holder) -> std::optional<bool> {
            const Value* v = doc->find(holder);
            if (!v) return std::nullopt;
            return v->is_null();
        });
        const auto set = [&](std::string_view name, std::string_view value) {
            auto parsed = parse(value);
            doc->set(name, parsed ? std::move(*parsed) : Value());
            room += name.size() + value.size() + 4;
        };
        for (const auto& [name, value] : edit.set) set(name, value);
        if (fill) set(edit.fill->name, edit.fill->value);
        made.outcome = SortedEditMade::Outcome::Parsed;
        made.filled = fill;
    } else {
        made.outcome = SortedEditMade::Outcome::NotObject;
    }
    out.reserve(out.size() + std::max<std::size_t>(128, room));
    write_to(out, *doc, Style::Sorted);
    return made;
}

TopLevelRead read_top_level_members(std::string_view text, WatchedMembers& watched, const SortedEdit& shape) {
    TopLevelRead read;
    clear_watched(watched);
    const std::span<const std::string_view> holders =
        shape.fill ? shape.fill->holders : std::span<const std::string_view>();
    constexpr std::size_t max_watched = 8;
    const bool walkable = shape.set.size() < OpenSortedCopy::max_open && holders.size() <= max_holders &&
                          watched.names.size() <= max_watched && watched.found.size() == watched.names.size();
    if (walkable) {
        // The members to open in name order, the default one among them.
        std::array<SetMember, OpenSortedCopy::max_open> members;
        std::size_t count = 0;
        std::size_t fill_at = OpenSortedCopy::max_open;
        for (const auto& set : shape.set) {
            if (shape.fill && fill_at == OpenSortedCopy::max_open && shape.fill->name < set.first) {
                fill_at = count;
                members[count++] = {shape.fill->name, {}, false};
            }
            members[count++] = {set.first, {}, false};
        }
        if (shape.fill && fill_at == OpenSortedCopy::max_open) {
            fill_at = count;
            members[count++] = {shape.fill->name, {}, false};
        }
        // The caller's names and the holders, watched in the same walk.
        std::array<std::string_view, max_watched + max_holders> names;
        std::array<std::optional<ScannedMember>, max_watched + max_holders> found;
        std::copy(watched.names.begin(), watched.names.end(), names.begin());
        std::copy(holders.begin(), holders.end(), names.begin() + static_cast<std::ptrdiff_t>(watched.names.size()));
        const std::size_t all = watched.names.size() + holders.size();
        WatchedMembers both{std::span(names.data(), all), std::span(found.data(), all), false, watched.within,
                            watched.within_of};
        OpenSortedCopy open;
        SortedCopy copy(text, std::span<SetMember>(members.data(), count), &both);
        if (copy.index()) {
            copy.note_slots(open.open.data());
            copy.write(open.bytes);
            open.count = count;
            for (std::size_t k = 0; k < count; ++k) open.open[k].name = members[k].name;
            if (shape.fill) {
                open.fill_open = fill_wanted(*shape.fill, [&](std::string_view holder) -> std::optional<bool> {
                    const std::size_t k = watched.names.size() +
                                          static_cast<std::size_t>(std::find(holders.begin(), holders.end(), holder) - holders.begin());
                    if (!found[k]) return std::nullopt;
                    return text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin) == "null";
                });
            }
            std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(watched.names.size()), watched.found.begin());
            bool repeated = both.repeated;
            if (repeated) {
                // Whether one of the caller's names was the repeated one (a repeated holder
                // matters to none of the caller's readings): a scan of those alone.
                repeated = false;
                std::array<std::optional<ScannedMember>, max_watched> again;
                WatchedMembers mine{watched.names, std::span(again.data(), watched.names.size())};
                if (!scan_members(text, mine) || mine.repeated) repeated = true;
            }
            watched.repeated = repeated;
            read.open = std::move(open);
            if (!repeated) {
                read.way = TopLevelRead::Way::Scanned;
                return read;
            }
        }
    }
    return parsed_read(text, watched, std::move(read));
}

std::optional<SortedEditMade> append_sorted_edit(std::string& out, const OpenSortedCopy& copy, const SortedEdit& edit) {
    // The value each open member gets; none: left as the text has it.
    std::array<std::optional<std::string_view>, OpenSortedCopy::max_open> values;
    for (const auto& [name, value] : edit.set) {
        std::size_t k = 0;
        while (k < copy.count && copy.open[k].name != name) ++k;
        if (k == copy.count) return std::nullopt;
        values[k] = value;
    }
    bool filled = false;
    if (edit.fill) {
        std::size_t k = 0;
        while (k < copy.count && copy.open[k].name != edit.fill->name) ++k;
        if (k == copy.count) return std::nullopt;
        if (copy.fill_open && !values[k]) {
            values[k] = edit.fill->value;
            filled = true;
        }
    }
    std::size_t size = copy.bytes.size();
    for (std::size_t k = 0; k < copy.count; ++k)
        if (values[k]) size += values[k]->size() + copy.open[k].name.size() + 4;
    out.reserve(out.size() + size);
    // A missing member goes in at its place with a comma before it when a member comes before it.
    // One that goes in first in the object (its place right after the "{") has the member that
    // follows it in the copy take a comma.
    std::size_t at = 0;
    bool set_before = false;    // a missing member went in before this place
    bool comma_next = false;    // the copy's next member follows a member put in first
    const auto copy_to = [&](std::size_t end) {
        if (end == at) return;
        if (comma_next && copy.bytes[at] == '"') out += ',';
        comma_next = false;
        out.append(copy.bytes, at, end - at);
        at = end;
    };
    for (std::size_t k = 0; k < copy.count; ++k) {
        const OpenSortedCopy::Open& m = copy.open[k];
        if (!values[k]) continue;
        copy_to(m.at);
        if (m.present) {
            out += *values[k];
            at = m.at + m.size;
            continue;
        }
        const bool after = m.after_member || set_before;
        if (after) out += ',';
        else comma_next = true;
        append_quoted(out, m.name);
        out += ':';
        out += *values[k];
        set_before = true;
    }
    copy_to(copy.bytes.size());
    SortedEditMade made;
    made.outcome = SortedEditMade::Outcome::Walked;
    made.filled = filled;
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
    if (watched) clear_watched(*watched);
    shape.valid = false;
    shape.holes.clear();
    SetMember set[] = {{name, value}};
    SortedCopy copy(text, set, watched, &shape.holes);
    if (!copy.index() || !copy.found(0)) return false;
    const std::size_t mark = out.size();
    copy.write(out);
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
    std::string out;
    append_spliced(out, text, *splices);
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
