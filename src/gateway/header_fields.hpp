#pragma once
// An ordered list of header fields with repeats, as a request carries them. The request
// pipeline works on these values; the proxy paths copy a request's headers in and the
// prepared upstream headers out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.hpp"

namespace vorn::gateway {

struct HeaderField {
    std::string name;
    std::string value;
    bool operator==(const HeaderField&) const = default;
};

class HeaderFields {
public:
    HeaderFields() = default;
    HeaderFields(std::initializer_list<HeaderField> fields) : fields_(fields) {}

    // The first value of `name` (ASCII case ignored).
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const {
        for (const auto& f : fields_)
            if (core::text::ascii_iequals(f.name, name)) return std::string_view(f.value);
        return std::nullopt;
    }
    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    // Removes every value of `name` and appends the one given (at the place of the first one
    // removed, or at the end).
    void set(std::string name, std::string value);
    // Removes every value of `name`; true when there was one.
    bool erase(std::string_view name);

    [[nodiscard]] auto begin() const { return fields_.begin(); }
    [[nodiscard]] auto end() const { return fields_.end(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] const std::vector<HeaderField>& fields() const { return fields_; }

    bool operator==(const HeaderFields&) const = default;

private:
    std::vector<HeaderField> fields_;
};

inline void HeaderFields::set(std::string name, std::string value) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < fields_.size();) {
        if (core::text::ascii_iequals(fields_[i].name, name)) {
            if (!first) first = i;
            fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    const std::size_t at = first.value_or(fields_.size());
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at), {std::move(name), std::move(value)});
}

inline bool HeaderFields::erase(std::string_view name) {
    const auto before = fields_.size();
    std::erase_if(fields_, [&](const HeaderField& f) { return core::text::ascii_iequals(f.name, name); });
    return fields_.size() != before;
}

}  // namespace vorn::gateway
