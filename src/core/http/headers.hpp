#pragma once
// HTTP header lists: kept in the order they were given, repeats included, looked up without
// regard to the letter case of names. No Asio or Beast here.
//
// A list owns one text holding every name and value back to back, plus one small entry per
// header saying where its name and value sit in that text, so a header costs no heap string of
// its own. Reading yields views into that text: they stay valid until the list is next changed.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/words.hpp"

namespace vorn::core::http {

// ASCII case-insensitive comparison, as header names need. Eight bytes are compared at a time.
bool iequals(std::string_view a, std::string_view b) noexcept;

// A value as a head carries it: white space (space, tab) cut from both ends, as Beast's field
// list keeps values.
constexpr std::string_view trimmed_value(std::string_view v) noexcept {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// One of 64 bits for a name key (a few keys share a bit): a set of names as one word, where a
// name whose bit is clear is surely not in the set.
constexpr std::uint64_t name_filter_bit(std::uint32_t key) noexcept {
    return std::uint64_t{1} << ((key * 0x9E3779B1u) >> 26);
}

// Tells the names of a head apart as they come, to say whether any came twice: names whose
// filter bits are new are new; a name whose bit was set may be a repeat.
class RepeatWatch {
public:
    void saw(std::uint32_t key) noexcept {
        const std::uint64_t bit = name_filter_bit(key);
        maybe_ = maybe_ || (seen_ & bit) != 0;
        seen_ |= bit;
    }
    [[nodiscard]] bool maybe_repeats() const noexcept { return maybe_; }

private:
    std::uint64_t seen_ = 0;
    bool maybe_ = false;
};

// What a header lookup compares first: the name's size (its low 16 bits) and its first and last
// bytes in lower case. Names that differ in these are not the same name in any letter case.
constexpr std::uint32_t name_key(std::string_view name) noexcept {
    if (name.empty()) return 0;
    const auto lower = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return static_cast<std::uint32_t>(u >= 'A' && u <= 'Z' ? u + 32 : u);
    };
    return (static_cast<std::uint32_t>(name.size()) << 16) | (lower(name.front()) << 8) | lower(name.back());
}

// A header name or value that can go into a head as it stands: no line break and no NUL. Eight
// bytes are looked at together: a word with no byte below 14 holds none of the three (a word
// with one is then looked at byte by byte).
inline bool safe_header_text(std::string_view s) noexcept {
    return text::words::all_bytes(
        s.data(), s.size(), [](std::uint64_t w) { return text::words::bytes_below(w, 14); },
        [](char c) { return c != '\r' && c != '\n' && c != '\0'; });
}

// A token (a method or a header name): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
inline bool is_http_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        switch (c) {
            case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
            case '-': case '.': case '^': case '_': case '`': case '|': case '~':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// A header value: a tab and bytes from 0x20 up, except DEL (no other control byte). Eight bytes
// are looked at together: a word with no byte below 0x20 and none equal to DEL holds no control
// byte (a word with one is then looked at byte by byte).
inline bool is_http_field_value(std::string_view v) noexcept {
    return text::words::all_bytes(v.data(), v.size(), text::words::control_bytes, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 || c == '\t') && c != 0x7F;
    });
}

// One header of a list, as views into the list's text.
struct HeaderView {
    std::string_view name;
    std::string_view value;
    bool operator==(const HeaderView&) const = default;
};

class Headers {
    struct Entry {
        std::size_t at = 0;  // where the name starts; the value follows it directly
        std::size_t name_size = 0;
        std::size_t value_size = 0;
        // The name's size and its first and last letters, lower case (see name_key): a lookup
        // compares the names whose key is its own, and passes the others at one compare each.
        std::uint32_t key = 0;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = HeaderView;
        using difference_type = std::ptrdiff_t;
        using reference = HeaderView;
        struct pointer {
            HeaderView view;
            const HeaderView* operator->() const noexcept { return &view; }
        };

        const_iterator() = default;

        HeaderView operator*() const noexcept { return owner_->at(index_); }
        pointer operator->() const noexcept { return pointer{**this}; }
        HeaderView operator[](difference_type n) const noexcept { return *(*this + n); }

        const_iterator& operator++() noexcept { ++index_; return *this; }
        const_iterator operator++(int) noexcept { auto old = *this; ++index_; return old; }
        const_iterator& operator--() noexcept { --index_; return *this; }
        const_iterator operator--(int) noexcept { auto old = *this; --index_; return old; }
        const_iterator& operator+=(difference_type n) noexcept { index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n); return *this; }
        const_iterator& operator-=(difference_type n) noexcept { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) noexcept { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) noexcept { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) noexcept { return a.index_ <=> b.index_; }

    private:
        friend class Headers;
        const_iterator(const Headers* owner, std::size_t index) noexcept : owner_(owner), index_(index) {}
        const Headers* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    Headers() = default;
    Headers(std::initializer_list<HeaderView> items);

    // Appends (repeats allowed).
    void add(std::string_view name, std::string_view value);
    // Puts the headers from place `first` on in the order a parsed head lists them: each name's
    // headers together, at the place of its first, in the order they came. O(n log n).
    void group_repeats(std::size_t first = 0);
    // Replaces every header of that name by one, at the place of the first (or at the end).
    void set(std::string_view name, std::string_view value);
    // Removes every header of that name; returns how many were removed.
    std::size_t erase(std::string_view name);

    // The value of the first header of that name. A name the list has never held is told apart
    // without looking at the headers (see names_).
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const {
        const std::uint32_t key = name_key(name);
        if ((names_ & name_filter_bit(key)) == 0) return std::nullopt;
        const std::size_t i = find(name, key);
        if (i == entries_.size()) return std::nullopt;
        const Entry& e = entries_[i];
        return std::string_view(text_.data() + e.at + e.name_size, e.value_size);
    }
    [[nodiscard]] std::string_view get_or(std::string_view name, std::string_view fallback) const;
    // Every value of that name, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

    // The header at that place (0 is the first).
    [[nodiscard]] HeaderView at(std::size_t index) const noexcept;
    // The name_key() of the name of the header at that place.
    [[nodiscard]] std::uint32_t name_key_at(std::size_t index) const noexcept { return entries_[index].key; }

    [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(this, 0); }
    [[nodiscard]] const_iterator end() const noexcept { return const_iterator(this, entries_.size()); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept {
        names_ = 0;
        entries_.clear();
        text_.clear();
    }
    // Room for `n` headers and, when known, `text_bytes` of names and values together.
    void reserve(std::size_t n, std::size_t text_bytes = 0) {
        entries_.reserve(n);
        if (text_bytes) text_.reserve(text_bytes);
    }

    // Same headers, same order, same names and values (names compared exactly).
    bool operator==(const Headers& other) const noexcept;

private:
    [[nodiscard]] std::string_view name_of(const Entry& e) const noexcept {
        return std::string_view(text_).substr(e.at, e.name_size);
    }
    [[nodiscard]] bool inside(std::string_view s) const noexcept;
    // Whether the entry's name is `name`, whose key is `key`, in any letter case.
    [[nodiscard]] bool named(const Entry& e, std::string_view name, std::uint32_t key) const noexcept {
        return e.key == key && e.name_size == name.size() && iequals(name_of(e), name);
    }
    // The first entry named so at or after `from` (the end when none).
    [[nodiscard]] std::size_t find(std::string_view name, std::uint32_t key, std::size_t from = 0) const noexcept;
    void append(std::string_view name, std::string_view value) { append(name, value, name_key(name)); }
    void append(std::string_view name, std::string_view value, std::uint32_t key);
    // Drops the headers named `name` except the one at `keep` (if any), closing the gaps.
    std::size_t drop_named(std::string_view name, std::size_t keep);

    std::string text_;
    std::vector<Entry> entries_;
    // The filter bits (name_filter_bit) of every name added since the list was last cleared: a
    // lookup whose bit is clear has nothing to look for.
    std::uint64_t names_ = 0;
};

}  // namespace vorn::core::http
