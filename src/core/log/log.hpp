#pragma once
// Structured log events: a level, a target ("vorn_lib::gateway"), the message text exactly as
// given and ordered named fields.
//
//   log::info("vorn_lib::gateway", "网关已启动", {{"port", 8080}, {"host", "127.0.0.1"}});
//
// init_logging sends events that pass the level filter to the daily file
// "<prefix>.<UTC date>" (one JSON object per line) and, when enabled, to standard error as
// "time LEVEL target: message field=value …". Events before init_logging go nowhere (except to
// a capture sink in tests).

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string name;
    FieldValue value;

    // The values are placed by index: cheaper to compile than the variant's converting
    // constructor, which every file that logs would otherwise instantiate once per type.
    Field(std::string_view n, std::string_view v);
    Field(std::string_view n, const char* v);
    Field(std::string_view n, const std::string& v);
    Field(std::string_view n, std::string&& v);
    template <std::same_as<bool> B>
    Field(std::string_view n, B v) : name(n), value(std::in_place_index<4>, v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Field(std::string_view n, I v) : name(n), value(std::in_place_index<std::is_signed_v<I> ? 1 : 2>, v) {}
    template <std::floating_point F>
    Field(std::string_view n, F v) : name(n), value(std::in_place_index<3>, static_cast<double>(v)) {}
};

// A field as a call site hands it over: the name and a text value are borrowed for the call
// only, so an event below the filter costs its level check and nothing is copied.
using FieldView = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct FieldArg {
    std::string_view name;
    FieldView value;

    FieldArg() = default;  // an empty name and text
    FieldArg(std::string_view n, std::string_view v) : name(n), value(std::in_place_index<0>, v) {}
    FieldArg(std::string_view n, const char* v) : name(n), value(std::in_place_index<0>, v) {}
    FieldArg(std::string_view n, const std::string& v) : name(n), value(std::in_place_index<0>, v) {}
    template <std::same_as<bool> B>
    FieldArg(std::string_view n, B v) : name(n), value(std::in_place_index<4>, v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    FieldArg(std::string_view n, I v) : name(n), value(std::in_place_index<std::is_signed_v<I> ? 1 : 2>, v) {}
    template <std::floating_point F>
    FieldArg(std::string_view n, F v) : name(n), value(std::in_place_index<3>, static_cast<double>(v)) {}
    FieldArg(const Field& f);  // NOLINT: a kept field handed over as it is
};

// Fields kept for a line logged later (a plan's line, logged when the plan is carried out):
// the names and texts stay borrowed, so what they refer to must outlive the list. A temporary
// text is refused when the list is made; a usual number of fields takes no allocation.
class KeptFields {
public:
    struct Arg : FieldArg {
        using FieldArg::FieldArg;
        Arg(std::string_view n, std::string&& v) = delete;
    };

    KeptFields() = default;
    KeptFields(std::initializer_list<Arg> fields);

    std::span<const FieldArg> view() const {
        return {size_ <= on_stack ? inline_.data() : more_.data(), size_};
    }
    operator std::span<const FieldArg>() const { return view(); }  // NOLINT: handed to event as they are

private:
    static constexpr std::size_t on_stack = 8;
    std::array<FieldArg, on_stack> inline_{};
    std::vector<FieldArg> more_;
    std::size_t size_ = 0;
};

struct Event {
    time::TimePoint time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the first field named `name`, if any.
    const FieldValue* field(std::string_view name) const;
};

// Whether an event of `level` for `target` would be written anywhere (filter or capture).
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, std::span<const FieldArg> fields);
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<FieldArg> fields = {});
void trace(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f = {});
void debug(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f = {});
void info(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f = {});
void warn(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f = {});
void error(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f = {});

// The environment variable holding a filter expression.
inline constexpr const char* kFilterVariable = "VORN_LOG";
// The target of the HTTP request-tracing layer (on by default at info level).
inline constexpr std::string_view kTraceLayerTarget = "vorn_lib::http::trace";

// A level filter: comma-separated directives "target=level" (matching every target that begins
// with the text; the longest matching one decides) and a bare level as the default for the rest.
// Levels: trace, debug, info, warn, error, off (any letter case). A bare word that is not a
// level enables every level of that target.
class Filter {
public:
    // info and above for targets beginning with "vorn" and for the trace layer; the rest off.
    static Filter default_filter();
    static std::optional<Filter> parse(std::string_view expression);

    bool enabled(Level level, std::string_view target) const;
    // The lowest level passed for `target` (0 trace … 4 error; 5 when none is).
    int min_level(std::string_view target) const;

private:
    struct Directive {
        std::string target;
        int min;  // lowest level passed; 5 = off
    };
    int default_min_ = 5;
    std::vector<Directive> directives_;
};

struct LogOptions {
    bool console = true;                 // also write to standard error (the console program turns it off)
    int console_fd = 2;                  // where console lines go
    const time::Clock* clock = nullptr;  // event times and file dates (the real clock when null)
};

// Sets up the daily file (and the console). `log_path` names the folder (its parent, created
// when missing) and the file-name prefix (its last component, "vorn.log" when that is not
// UTF-8). The filter comes from VORN_LOG (the default filter when unset or invalid), colours
// from NO_COLOR. A second call succeeds and changes nothing.
Status init_logging(const std::filesystem::path& log_path, const LogOptions& options = {});

// Lines below WARN logged on a thread that defers them (the runtime's I/O threads) are written
// by one log thread in batches; every other line is written before its call returns, and a WARN
// or ERROR also writes what was queued before it. `flush` writes what is queued before it
// returns (stops and the end of the program call it).
void flush();
void defer_lines_on_this_thread(bool defer = true) noexcept;

// What gets every event while it is installed, whatever the filter says and before
// init_logging too (the tests' capture sink, core/log/capture.hpp). Called under the log's
// lock: it must not log.
class EventReceiver {
public:
    virtual void receive(const Event& e) = 0;

protected:
    ~EventReceiver() = default;
};
// Installs a receiver, and removes it: once remove_receiver returns it gets no more events.
void add_receiver(EventReceiver& receiver);
void remove_receiver(EventReceiver& receiver);

namespace test_hooks {
// Undoes init_logging (closes the file), so a test can set logging up again.
void reset();
}  // namespace test_hooks

}  // namespace vorn::core::log
