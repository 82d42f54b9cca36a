#include "core/log/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/time/format.hpp"

namespace vorn::core::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

Field::Field(std::string_view n, std::string_view v) : name(n), value(std::in_place_index<0>, v) {}
Field::Field(std::string_view n, const char* v) : name(n), value(std::in_place_index<0>, v) {}
Field::Field(std::string_view n, const std::string& v) : name(n), value(std::in_place_index<0>, v) {}
Field::Field(std::string_view n, std::string&& v) : name(n), value(std::in_place_index<0>, std::move(v)) {}

FieldArg::FieldArg(const Field& f) : name(f.name) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) value = std::string_view(x);
            else value = x;
        },
        f.value);
}

const FieldValue* Event::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

// ---- filter ----

namespace {

constexpr int kOff = 5;

std::optional<int> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, int> levels[] = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
    for (const auto& [name, v] : levels)
        if (text::ascii_iequals(s, name)) return v;
    return std::nullopt;
}

std::string_view ascii_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80)) return false;
    }
    return true;
}

}  // namespace

Filter Filter::default_filter() {
    Filter f;
    f.directives_.push_back({"vorn", 2});
    f.directives_.push_back({std::string(kTraceLayerTarget), 2});
    return f;
}

std::optional<Filter> Filter::parse(std::string_view expr) {
    Filter f;
    bool any = false;
    while (true) {
        auto comma = expr.find(',');
        std::string_view directive = ascii_trim(expr.substr(0, comma));
        if (!directive.empty()) {
            any = true;
            auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                if (auto lv = parse_level(directive)) f.default_min_ = *lv;
                else if (valid_target(directive)) f.directives_.push_back({std::string(directive), 0});
                else return std::nullopt;
            } else {
                std::string_view target = ascii_trim(directive.substr(0, eq));
                auto lv = parse_level(ascii_trim(directive.substr(eq + 1)));
                if (!lv || !valid_target(target)) return std::nullopt;
                f.directives_.push_back({std::string(target), *lv});
            }
        }
        if (comma == std::string_view::npos) break;
        expr.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    int min = best ? best->min : default_min_;
    return static_cast<int>(level) >= min;
}

// ---- global state ----

namespace {

// A formatted line waiting for the log thread.
struct Pending {
    time::Date date;
    std::string console;  // empty: no console line
    std::string file;
};

struct State {
    std::mutex mutex;
    // Lines formatted on the callers' threads, written in batches by the log thread (or by a
    // caller that must see its line written: WARN, ERROR, a flush). Batches are taken and
    // written under `write_mutex`, so they reach the files in the order they were queued.
    std::vector<Pending> queue;
    std::condition_variable queued;
    std::mutex write_mutex;
    std::vector<Pending> batch;  // under write_mutex
    bool writer_started = false;
    bool initialized = false;
    Filter filter = Filter::default_filter();
    bool console = false;
    int console_fd = 2;
    bool color = true;
    const time::Clock* clock = nullptr;
    std::filesystem::path folder;
    std::string prefix;
    int fd = -1;
    time::Date date;
    std::vector<CaptureSink*> captures;
};

State& state() {
    static State* s = new State();  // never destroyed: events may come from threads at exit
    return *s;
}

std::atomic<bool> g_initialized{false};
std::atomic<int> g_captures{0};
// The set-up an event reads, kept beside the state so that an event takes no lock for it (set
// under the state's lock before g_initialized).
std::atomic<bool> g_console{false};
std::atomic<bool> g_color{true};
std::atomic<const time::Clock*> g_clock{nullptr};

int open_day_file(const std::filesystem::path& folder, const std::string& prefix, const time::Date& date) {
    auto path = folder / (prefix + "." + date.to_string());
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void append_value_json(std::string& out, const FieldView& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) json::append_quoted(out, x);
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) out += json::format_f64(x);
            else out += std::to_string(x);
        },
        v);
}

void append_value_text(std::string& out, const FieldView& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) out += x;
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) out += json::format_f64(x);
            else out += std::to_string(x);
        },
        v);
}

// An event as the call gave it (nothing copied).
struct EventView {
    time::TimePoint time;
    std::string time_text;  // formatted once for both lines
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const FieldArg> fields;
};

// Room for a line of the event (the texts, their quoting and the punctuation), so that a line
// is formatted into one allocation.
std::size_t line_estimate(const EventView& e) {
    std::size_t n = 96 + e.time_text.size() + e.target.size() + e.message.size() + e.message.size() / 8;
    for (const auto& f : e.fields) {
        n += f.name.size() + 24;
        if (const auto* text = std::get_if<std::string_view>(&f.value)) n += text->size() + text->size() / 8;
    }
    return n;
}

std::string json_line(const EventView& e) {
    std::string out;
    out.reserve(line_estimate(e));
    out += "{\"timestamp\":\"";
    out += e.time_text;
    out += "\",\"level\":\"";
    out += level_name(e.level);
    out += "\",\"fields\":{\"message\":";
    json::append_quoted(out, e.message);
    for (const auto& f : e.fields) {
        if (f.name == "message") continue;
        out += ',';
        json::append_quoted(out, f.name);
        out += ':';
        append_value_json(out, f.value);
    }
    out += "},\"target\":";
    json::append_quoted(out, e.target);
    out += "}\n";
    return out;
}

std::string console_line(const EventView& e, bool color) {
    const char* level_color = "";
    switch (e.level) {
        case Level::Trace: level_color = "\x1b[35m"; break;
        case Level::Debug: level_color = "\x1b[34m"; break;
        case Level::Info: level_color = "\x1b[32m"; break;
        case Level::Warn: level_color = "\x1b[33m"; break;
        case Level::Error: level_color = "\x1b[31m"; break;
    }
    std::string out;
    out.reserve(line_estimate(e) + (color ? 16 + 8 * e.fields.size() : 0));
    if (color) out += "\x1b[2m";
    out += e.time_text;
    if (color) out += "\x1b[0m";
    out += ' ';
    std::string_view name = level_name(e.level);
    out.append(5 - name.size(), ' ');
    if (color) out += level_color;
    out += name;
    if (color) out += "\x1b[0m";
    out += ' ';
    if (color) out += "\x1b[2m";
    out += e.target;
    out += ':';
    if (color) out += "\x1b[0m";
    out += ' ';
    out += e.message;
    for (const auto& f : e.fields) {
        out += ' ';
        if (color) out += "\x1b[3m";
        out += f.name;
        if (color) out += "\x1b[0m";
        out += '=';
        append_value_text(out, f.value);
    }
    out += '\n';
    return out;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    if (g_captures.load(std::memory_order_acquire) > 0) return true;
    if (!g_initialized.load(std::memory_order_acquire)) return false;
    return state().filter.enabled(level, target);
}

namespace {

// Opens the day's file when the date changed; a failure keeps writing to the file already open.
// Under the write mutex.
void open_day(State& s, const time::Date& day) {
    if (s.fd >= 0 && day == s.date) return;
    int fd = open_day_file(s.folder, s.prefix, day);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(s.folder, ec);
        fd = open_day_file(s.folder, s.prefix, day);
    }
    if (fd >= 0) {
        if (s.fd >= 0) ::close(s.fd);
        s.fd = fd;
        s.date = day;
    }
}

// Writes texts with as few calls as the system allows (one for up to IOV_MAX texts).
void write_all(int fd, std::vector<iovec>& parts) {
    std::size_t at = 0;
    while (at < parts.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX));
        ssize_t n = ::writev(fd, parts.data() + at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto done = static_cast<std::size_t>(n);
        while (at < parts.size() && done >= parts[at].iov_len) done -= parts[at++].iov_len;
        if (done > 0) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + done;
            parts[at].iov_len -= done;
        }
    }
    parts.clear();
}

// Writes one batch: one write per day's file and one to the console (the lines gathered, not
// copied). Under the write mutex.
void write_batch(State& s, std::vector<Pending>& batch) {
    std::vector<iovec> console;
    std::vector<iovec> file;
    console.reserve(batch.size());
    file.reserve(batch.size());
    std::optional<time::Date> day;
    auto write_file = [&] {
        if (!day || file.empty()) return;
        open_day(s, *day);
        if (s.fd >= 0) write_all(s.fd, file);
        file.clear();
    };
    for (Pending& p : batch) {
        if (!p.console.empty()) console.push_back({p.console.data(), p.console.size()});
        if (day && p.date != *day) write_file();
        day = p.date;
        if (!p.file.empty()) file.push_back({p.file.data(), p.file.size()});
    }
    if (!console.empty()) write_all(s.console_fd, console);
    write_file();
    batch.clear();
}

// Takes what is queued and writes it.
void drain(State& s) {
    std::lock_guard write(s.write_mutex);
    // The batch's vector is kept (under the write mutex) and handed back to the queue, so that
    // neither grows again for every batch.
    std::vector<Pending>& batch = s.batch;
    {
        std::lock_guard lock(s.mutex);
        batch.swap(s.queue);
    }
    if (!batch.empty()) write_batch(s, batch);
}

// How long the log thread lets lines gather after the first one of a batch: a line that finds
// lines queued does not wake it again, so a busy gateway wakes it about once per gap instead of
// once per line, and each batch is one write.
constexpr std::chrono::microseconds batch_gap{1000};

void writer_loop() {
    State& s = state();
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            s.queued.wait(lock, [&] { return !s.queue.empty(); });
        }
        std::this_thread::sleep_for(batch_gap);
        drain(s);
    }
}

void flush_at_exit() { flush(); }

// Lines of this thread below WARN go to the log thread (the runtime's I/O threads).
thread_local bool t_defer_lines = false;

}  // namespace

void flush() { drain(state()); }

void defer_lines_on_this_thread(bool defer) noexcept { t_defer_lines = defer; }

void event(Level level, std::string_view target, std::string_view message, std::span<const FieldArg> fields) {
    if (!enabled(level, target)) return;
    State& s = state();
    // What the event needs of the set-up, read under the lock; the formatting is done outside
    // it, so threads logging at once do not wait for each other's formatting.
    bool to_writers = false;
    bool to_captures = false;
    bool console = false;
    bool color = false;
    const time::Clock* clock = nullptr;
    if (g_captures.load(std::memory_order_acquire) == 0) {
        // No capture: the set-up is read without the lock.
        to_writers = g_initialized.load(std::memory_order_acquire) && s.filter.enabled(level, target);
        console = g_console.load(std::memory_order_relaxed);
        color = g_color.load(std::memory_order_relaxed);
        clock = g_clock.load(std::memory_order_relaxed);
    } else {
        std::lock_guard lock(s.mutex);
        to_writers = s.initialized && s.filter.enabled(level, target);
        to_captures = !s.captures.empty();
        console = s.console;
        color = s.color;
        clock = s.clock;
    }
    if (!to_writers && !to_captures) return;
    EventView view{clock ? clock->now() : time::system_clock().now(), {}, level, target, message, fields};
    if (to_captures) {
        Event e;
        e.time = view.time;
        e.level = level;
        e.target = std::string(target);
        e.message = std::string(message);
        e.fields.reserve(fields.size());
        for (const auto& f : fields) std::visit([&](const auto& x) { e.fields.emplace_back(f.name, x); }, f.value);
        std::lock_guard lock(s.mutex);
        for (CaptureSink* c : s.captures) c->receive(e);
    }
    if (!to_writers) return;
    view.time_text = time::format_rfc3339(view.time, time::Fraction::Micros, time::Offset::Z);
    Pending p{time::utc_date(view.time), console ? console_line(view, color) : std::string(), json_line(view)};
    bool wait_for_write = false;
    {
        std::lock_guard lock(s.mutex);
        // The log thread takes the whole queue when it wakes: it is woken only for a line that
        // finds the queue empty.
        const bool wake = s.queue.empty();
        s.queue.push_back(std::move(p));
        wait_for_write = level >= Level::Warn || !t_defer_lines || !s.writer_started;
        if (!wait_for_write && wake) s.queued.notify_one();
    }
    // WARN and ERROR are written before the call returns.
    if (wait_for_write) drain(s);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level, target)) return;
    std::vector<FieldArg> args(fields.begin(), fields.end());
    event(level, target, message, std::span<const FieldArg>(args));
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<FieldArg> fields) {
    event(level, target, message, std::span<const FieldArg>(fields.begin(), fields.size()));
}
void trace(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f) { event(Level::Trace, t, m, f); }
void debug(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f) { event(Level::Debug, t, m, f); }
void info(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f) { event(Level::Info, t, m, f); }
void warn(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f) { event(Level::Warn, t, m, f); }
void error(std::string_view t, std::string_view m, std::initializer_list<FieldArg> f) { event(Level::Error, t, m, f); }

Status init_logging(const std::filesystem::path& log_path, const LogOptions& options) {
    std::filesystem::path parent = log_path.parent_path();
    if (!parent.empty()) {
        if (auto r = fs::create_folders(parent); !r) return r;
    }
    std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    std::string name = log_path.filename().native();
    std::string prefix = (!name.empty() && text::is_valid_utf8(name)) ? name : "vorn.log";

    const time::Clock& clock = options.clock ? *options.clock : time::system_clock();
    time::Date today = time::utc_date(clock.now());
    int fd = open_day_file(folder, prefix, today);
    if (fd < 0) return fail(fs::os_error(errno));

    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.initialized) {
        ::close(fd);
        return ok();
    }
    const char* expr = ::getenv(kFilterVariable);
    std::optional<Filter> parsed = expr ? Filter::parse(expr) : std::nullopt;
    s.filter = parsed ? *parsed : Filter::default_filter();
    const char* no_color = ::getenv("NO_COLOR");
    s.color = !(no_color && *no_color);
    s.console = options.console;
    s.console_fd = options.console_fd;
    s.clock = options.clock;
    s.folder = folder;
    s.prefix = prefix;
    s.fd = fd;
    s.date = today;
    s.initialized = true;
    g_console.store(s.console, std::memory_order_relaxed);
    g_color.store(s.color, std::memory_order_relaxed);
    g_clock.store(s.clock, std::memory_order_relaxed);
    g_initialized.store(true, std::memory_order_release);
    if (!s.writer_started) {
        // One log thread for the life of the process; what is queued is written at exit too.
        s.writer_started = true;
        std::thread(writer_loop).detach();
        std::atexit(flush_at_exit);
    }
    return ok();
}

// ---- capture ----

CaptureSink::CaptureSink() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.push_back(this);
    g_captures.fetch_add(1, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
    g_captures.fetch_sub(1, std::memory_order_release);
}

void CaptureSink::receive(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> CaptureSink::find(Level level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.level == level && e.message == message) out.push_back(e);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

namespace test_hooks {
void reset() {
    State& s = state();
    flush();
    std::lock_guard write(s.write_mutex);
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.initialized = false;
    s.console = false;
    s.clock = nullptr;
    s.filter = Filter::default_filter();
    g_initialized.store(false, std::memory_order_release);
    g_console.store(false, std::memory_order_relaxed);
    g_clock.store(nullptr, std::memory_order_relaxed);
}
}  // namespace test_hooks

}  // namespace vorn::core::log
