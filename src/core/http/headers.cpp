#include "core/http/headers.hpp"

#include <algorithm>
#include <functional>

namespace vorn::core::http {

namespace {
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Headers::Headers(std::initializer_list<HeaderView> items) {
    std::size_t bytes = 0;
    for (const auto& h : items) bytes += h.name.size() + h.value.size();
    reserve(items.size(), bytes);
    for (const auto& h : items) append(h.name, h.value);
}

HeaderView Headers::at(std::size_t index) const noexcept {
    const Entry& e = entries_[index];
    const std::string_view text(text_);
    return HeaderView{text.substr(e.at, e.name_size), text.substr(e.at + e.name_size, e.value_size)};
}

bool Headers::inside(std::string_view s) const noexcept {
    if (s.empty() || text_.empty()) return false;
    const std::less<const char*> before;
    return !before(s.data(), text_.data()) && before(s.data(), text_.data() + text_.size());
}

void Headers::append(std::string_view name, std::string_view value) {
    // A list built header by header takes room for a usual head at once, instead of growing by
    // doubling from one entry and a few bytes.
    if (entries_.capacity() == 0) entries_.reserve(12);
    if (text_.capacity() < text_.size() + name.size() + value.size() && text_.size() < 384)
        text_.reserve(std::max<std::size_t>(384, text_.size() + name.size() + value.size()));
    entries_.push_back(Entry{text_.size(), name.size(), value.size()});
    text_.append(name).append(value);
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
    std::size_t write = 0, kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry e = entries_[i];
        if (i != keep && iequals(name_of(e), name)) continue;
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
    const auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(name_of(e), name); });
    if (first == entries_.end()) {
        append(name, value);
        return;
    }
    const auto keep = static_cast<std::size_t>(first - entries_.begin());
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

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (iequals(name_of(entries_[i]), name)) return at(i).value;
    return std::nullopt;
}

std::string_view Headers::get_or(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (iequals(name_of(entries_[i]), name)) out.push_back(at(i).value);
    return out;
}

bool Headers::operator==(const Headers& other) const noexcept {
    if (entries_.size() != other.entries_.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (at(i) != other.at(i)) return false;
    return true;
}

}  // namespace vorn::core::http
