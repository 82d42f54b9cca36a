#pragma once
// The sorted compact copy of a JSON text, walked without a tree (SortedCopy): what the sorted
// copies, the sorted edits and the copies by shape of "core/json/scan.hpp" are made by; for
// core/json alone.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/bytes.hpp"
#include "core/json/scan.hpp"
#include "core/json/scan_walk.hpp"
#include "core/json/write.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace vorn::core::json::detail {
inline namespace VORN_BYTES_ABI {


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

}  // namespace VORN_BYTES_ABI
}  // namespace vorn::core::json::detail
