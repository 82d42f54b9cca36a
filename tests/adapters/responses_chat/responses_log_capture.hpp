/*
 * Lets a test assert on log output: a sink owned by the object gathers events, lookups compare the
 * whole message text, and a found event is handed back as a copy whose fields are read through
 * typed accessors. A missing event or field comes back as an empty optional, while a field of an
 * unexpected type gives a fallback value instead of a failure.
 */
#pragma once
// Captures log events for the life of a test, with convenient field readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log/capture.hpp"

namespace vorn::tests {

struct LogFieldView {
    core::log::FieldValue value;
    // A negative signed value wraps modulo 2^64, so -1 reads the same as the all-ones fallback
    // used for other types.
    [[nodiscard]] std::uint64_t as_u64() const {
        if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u;
        if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<std::uint64_t>(*i);
        return ~std::uint64_t{0};
    }
    [[nodiscard]] std::string as_string() const {
        const auto* s = std::get_if<std::string>(&value);
        return s ? *s : std::string("<not a string>");
    }
    [[nodiscard]] bool as_bool() const {
        const auto* b = std::get_if<bool>(&value);
        return b && *b;
    }
};

struct LoggedEvent {
    core::log::Event event;
    [[nodiscard]] std::optional<LogFieldView> field(std::string_view name) const {
        const core::log::FieldValue* v = event.field(name);
        if (!v) return std::nullopt;
        return LogFieldView{*v};
    }
};

class LogCapture {
public:
    [[nodiscard]] std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& e : sink_.events())
            if (e.message == message) ++n;
        return n;
    }
    [[nodiscard]] std::optional<LoggedEvent> find(std::string_view message) const {
        for (auto& e : sink_.events())
            if (e.message == message) return LoggedEvent{e};
        return std::nullopt;
    }
    [[nodiscard]] bool empty() const { return sink_.events().empty(); }

private:
    core::log::CaptureSink sink_;
};

}  // namespace vorn::tests
