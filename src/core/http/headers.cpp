#include "core/http/headers.hpp"

#include <algorithm>
#include <functional>

namespace vorn::core::http {

namespace {

using text::words::highs;
using text::words::load;
using text::words::ones;

// The eight bytes of a word with A-Z made a-z (every other byte as it is): a byte below 0x80
// whose low seven bits are at least 'A' and not above 'Z' gets 0x20 added.
constexpr std::uint64_t lower_word(std::uint64_t w) noexcept {
    const std::uint64_t low7 = w & ~highs;
    const std::uint64_t from_a = low7 + ones * (0x80 - 'A');
    const std::uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);
    return w | (((from_a ^ past_z) & ~w & highs) >> 2);
}

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    const std::size_t n = a.size();
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != q[i] && lower(p[i]) != lower(q[i])) return false;
        return true;
    }
    // Whole words, the last one ending where the texts end (it may overlap the one before).
    for (std::size_t i = 0;; i += 8) {
        if (i > n - 8) i = n - 8;
        const std::uint64_t x = load(p + i), y = load(q + i);
        if (x != y && lower_word(x) != lower_word(y)) return false;
        if (i == n - 8) return true;
    }
}

Headers::Headers(std::initializer_list<HeaderView> items) {
    std::size_t bytes = 0;
    for (const auto& h : items) bytes += h.name.size() + h.value.size();
    reserve(items.size(), bytes);
    for (const auto& h : items) append(h.name, h.value);
}

HeaderView Headers::at(std::size_t index) const noexcept {
    const Entry& e = entries_[index];
    const char* const name = text_.data() + e.at;
    return HeaderView{std::string_view(name, e.name_size), std::string_view(name + e.name_size, e.value_size)};
}

bool Headers::inside(std::string_view s) const noexcept {
    if (s.empty() || text_.empty()) return false;
    const std::less<const char*> before;
    return !before(s.data(), text_.data()) && before(s.data(), text_.data() + text_.size());
}

void Headers::append(std::string_view name, std::string_view value, std::uint32_t key) {
    // A list built header by header takes room for a usual head at once, instead of growing by
    // doubling from one entry and a few bytes.
    if (entries_.capacity() == 0) entries_.reserve(12);
    const std::size_t at = text_.size(), size = name.size() + value.size();
    if (text_.capacity() < at + size) text_.reserve(std::max({std::size_t{384}, at + size, 2 * text_.capacity()}));
    names_ |= name_filter_bit(key);
    entries_.push_back(Entry{at, name.size(), value.size(), key});
    text_.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
        if (!name.empty()) std::memcpy(p + at, name.data(), name.size());
        if (!value.empty()) std::memcpy(p + at + name.size(), value.data(), value.size());
        return at + size;
    });
}

std::size_t Headers::find(std::string_view name, std::uint32_t key, std::size_t from) const noexcept {
    for (std::size_t i = from; i < entries_.size(); ++i)
        if (named(entries_[i], name, key)) return i;
    return entries_.size();
}

namespace {

// Names in a case-insensitive order: by size, then byte by byte in lower case.
int compare_names(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(lower(a[i])), y = static_cast<unsigned char>(lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

void Headers::group_repeats(std::size_t first) {
    const std::size_t n = entries_.size() - std::min(first, entries_.size());
    if (n < 2) return;
    // The places sorted by name (then place): each name's places follow one another, its first
    // place first.
    std::vector<std::size_t> by_name(n);
    for (std::size_t i = 0; i < n; ++i) by_name[i] = first + i;
    std::sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
        const Entry &x = entries_[a], &y = entries_[b];
        if (x.key != y.key) return x.key < y.key;
        const int c = compare_names(name_of(x), name_of(y));
        return c != 0 ? c < 0 : a < b;
    });
    // Each header ranks by the first place of its name; the new order is by rank, then place.
    std::vector<std::size_t> rank(entries_.size());
    bool repeats = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = by_name[i];
        const bool same = i != 0 && named(entries_[by_name[i - 1]], name_of(entries_[at]), entries_[at].key);
        rank[at] = same ? rank[by_name[i - 1]] : at;
        repeats = repeats || same;
    }
    if (!repeats) return;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = first + i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
    // The list rebuilt in that order (the headers before `first` as they are).
    Headers out;
    out.reserve(entries_.size(), text_.size());
    for (std::size_t i = 0; i < first; ++i) {
        const HeaderView h = at(i);
        out.append(h.name, h.value, entries_[i].key);
    }
    for (const std::size_t i : order) {
        const HeaderView h = at(i);
        out.append(h.name, h.value, entries_[i].key);
    }
    *this = std::move(out);
}

void Headers::add(std::string_view name, std::string_view value) {
    // Text taken from this very list would move when the text grows: copy it first.
    if (inside(name) || inside(value)) {
        const std::string own_name(name), own_value(value);
        append(own_name, own_value);
        return;
    }
    append(name, value);
}

std::size_t Headers::drop_named(std::string_view name, std::size_t keep) {
    const std::uint32_t key = name_key(name);
    std::size_t write = 0, kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry e = entries_[i];
        if (i != keep && named(e, name, key)) continue;
        const std::size_t len = e.name_size + e.value_size;
        if (e.at != write) std::char_traits<char>::move(text_.data() + write, text_.data() + e.at, len);
        e.at = write;
        write += len;
        entries_[kept++] = e;
    }
    const std::size_t removed = entries_.size() - kept;
    entries_.resize(kept);
    text_.resize(write);
    return removed;
}

void Headers::set(std::string_view name, std::string_view value) {
    if (inside(name) || inside(value)) {
        const std::string own_name(name), own_value(value);
        set(own_name, own_value);
        return;
    }
    const std::size_t keep = find(name, name_key(name));
    if (keep == entries_.size()) {
        append(name, value);
        return;
    }
    drop_named(name, keep);
    // The kept header's value changes size: the text after it moves by the difference.
    Entry& e = entries_[keep];
    text_.replace(e.at + e.name_size, e.value_size, value);
    const std::size_t old_size = e.value_size;
    e.value_size = value.size();
    for (std::size_t i = keep + 1; i < entries_.size(); ++i) entries_[i].at = entries_[i].at - old_size + value.size();
}

std::size_t Headers::erase(std::string_view name) {
    if (inside(name)) {
        const std::string own_name(name);
        return drop_named(own_name, entries_.size());
    }
    return drop_named(name, entries_.size());
}

std::string_view Headers::get_or(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    const std::uint32_t key = name_key(name);
    for (std::size_t i = find(name, key); i != entries_.size(); i = find(name, key, i + 1)) out.push_back(at(i).value);
    return out;
}

bool Headers::operator==(const Headers& other) const noexcept {
    if (entries_.size() != other.entries_.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (at(i) != other.at(i)) return false;
    return true;
}

}  // namespace vorn::core::http
