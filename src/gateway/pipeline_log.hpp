#pragma once
// The log calls of the request pipeline. They go to core/log; until that module is part of
// the build, a stand-in with the same calls (and the same capture sink for tests) keeps the
// events in memory only, so callers and tests are written once against core/log's names.

#if __has_include("core/log/log.hpp")
#include "core/log/capture.hpp"
#include "core/log/log.hpp"
namespace vorn::gateway::plog {
using namespace vorn::core::log;
}  // namespace vorn::gateway::plog
#else
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::gateway::plog {

enum class Level { Trace, Debug, Info, Warn, Error };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string name;
    FieldValue value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
    template <std::same_as<bool> B>
    Field(std::string_view n, B v) : name(n), value(v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Field(std::string_view n, I v) : name(n) {
        if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
        else value = static_cast<std::uint64_t>(v);
    }
};

struct Event {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    const FieldValue* field(std::string_view name) const {
        for (const auto& f : fields)
            if (f.name == name) return &f.value;
        return nullptr;
    }
};

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, t, m, f); }

class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;
    std::vector<Event> events() const;
    std::vector<Event> find(Level level, std::string_view message) const;
    void clear();
    void receive(const Event& e);

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace vorn::gateway::plog
#endif

namespace vorn::gateway {
inline constexpr std::string_view log_target = "vorn_lib::gateway";
}  // namespace vorn::gateway
