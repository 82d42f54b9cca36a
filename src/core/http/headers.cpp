#include "core/http/headers.hpp"

#include <algorithm>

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

void Headers::add(std::string name, std::string value) {
    items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
    auto first = std::find_if(items_.begin(), items_.end(), [&](const Header& h) { return iequals(h.name, name); });
    if (first == items_.end()) {
        items_.push_back(Header{std::string(name), std::move(value)});
        return;
    }
    first->value = std::move(value);
    std::vector<Header> kept;
    kept.reserve(items_.size());
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it == first || !iequals(it->name, name)) kept.push_back(std::move(*it));
    items_ = std::move(kept);
}

std::size_t Headers::erase(std::string_view name) {
    return std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& h : items_)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::string_view Headers::get_or(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : items_)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

}  // namespace vorn::core::http
