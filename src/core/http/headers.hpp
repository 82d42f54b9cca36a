#pragma once
// HTTP header lists: kept in the order they were given, repeats included, looked up without
// regard to the letter case of names. No Asio or Beast here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::http {

// ASCII case-insensitive comparison, as header names need.
bool iequals(std::string_view a, std::string_view b) noexcept;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

class Headers {
public:
    using const_iterator = std::vector<Header>::const_iterator;

    Headers() = default;
    Headers(std::initializer_list<Header> items) : items_(items) {}

    // Appends (repeats allowed).
    void add(std::string name, std::string value);
    // Replaces every header of that name by one, at the place of the first (or at the end).
    void set(std::string_view name, std::string value);
    // Removes every header of that name; returns how many were removed.
    std::size_t erase(std::string_view name);

    // The value of the first header of that name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::string_view get_or(std::string_view name, std::string_view fallback) const;
    // Every value of that name, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

    [[nodiscard]] const_iterator begin() const { return items_.begin(); }
    [[nodiscard]] const_iterator end() const { return items_.end(); }
    [[nodiscard]] std::size_t size() const { return items_.size(); }
    [[nodiscard]] bool empty() const { return items_.empty(); }
    [[nodiscard]] const std::vector<Header>& items() const { return items_; }
    void clear() { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }

    bool operator==(const Headers&) const = default;

private:
    std::vector<Header> items_;
};

}  // namespace vorn::core::http
