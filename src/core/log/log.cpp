#include "core/log/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/fs/files.hpp"
#include "core/thread_memo.hpp"
#include "core/thread_shares.hpp"
#include "core/json/write.hpp"
#include "core/log/quote.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"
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

KeptFields::KeptFields(std::initializer_list<Arg> fields) : size_(fields.size()) {
    if (size_ <= on_stack) std::copy(fields.begin(), fields.end(), inline_.begin());
    else more_.assign(fields.begin(), fields.end());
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

bool Filter::enabled(Level level, std::string_view target) const { return static_cast<int>(level) >= min_level(target); }

int Filter::min_level(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best ? best->min : default_min_;
}

// ---- global state ----

namespace {

// Formatted lines waiting to be written: the console lines back to back, the file lines back to
// back, and the runs of file lines that fall on one day. Appending keeps the texts' capacity, so
// a queue that has been used before takes no allocation for a line.
struct Lines {
    struct DayRun {
        time::Date date;
        std::size_t end = 0;  // where the run's file lines end in `file`
    };
    std::string console;
    std::string file;
    std::vector<DayRun> days;

    bool empty() const { return days.empty(); }
    void add(std::string_view console_line, std::string_view file_line, const time::Date& date) {
        console.append(console_line);
        file.append(file_line);
        if (days.empty() || days.back().date != date) days.push_back({date, file.size()});
        else days.back().end = file.size();
    }
    // Adds the lines of `other` after these (a later batch of another thread's lines).
    void append(const Lines& other) {
        const std::size_t base = file.size();
        console.append(other.console);
        file.append(other.file);
        for (const DayRun& run : other.days) {
            if (!days.empty() && days.back().date == run.date) days.back().end = base + run.end;
            else days.push_back({run.date, base + run.end});
        }
    }
    void clear() {
        console.clear();
        file.clear();
        days.clear();
    }
};

// The lines a thread that defers them (a worker) has formatted and not yet handed over: its
// share of the state's ThreadShares. Only its own thread adds to `lines` (under the share's
// lock), and only the log thread (or a flush) takes them, by swapping them with `spare` under
// that lock: a worker never waits for another worker's line, and waits for the log thread only
// the moment of the swaps.
struct ThreadLines {
    Lines lines;  // under the share's lock
    Lines spare;  // under the state's write mutex: the last batch taken, emptied, kept for its room
    bool seen = false;  // under the share's lock: its thread has armed its WrittenAtThreadEnd
};

// A mutex whose waiter spins a little before it sleeps: the queue's lock is held only to copy a
// line's bytes, so a thread that finds it taken gets it a moment later.
class QueueMutex {
public:
    QueueMutex() {
        pthread_mutexattr_t attr;
        ::pthread_mutexattr_init(&attr);
        ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        ::pthread_mutex_init(&mutex_, &attr);
        ::pthread_mutexattr_destroy(&attr);
    }
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;
    void lock() { ::pthread_mutex_lock(&mutex_); }
    bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { ::pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

struct State {
    QueueMutex mutex;
    // Lines of threads that do not defer theirs, and of WARN and ERROR events, each written by
    // its caller at once, together with every thread's lines queued before it. Batches are taken
    // and written under `write_mutex`: a thread's lines reach the files in the order it logged them.
    Lines queue;
    std::condition_variable_any queued;
    // The log thread waits for `queued` (a deferred line finding this set clears it and wakes the
    // thread); while lines keep coming it lets them gather on its own and is never woken.
    std::atomic<bool> writer_waiting{false};
    // The deferring threads' own lines, a share per thread (made at its first line; what a thread
    // leaves is written when it ends, and its share stays, emptied, with the state): one share
    // for each thread that ever deferred a line, the runtime's I/O threads. Their locks are
    // taken after `write_mutex`.
    ThreadShares<ThreadLines> threads;
    std::mutex write_mutex;
    Lines batch;  // under write_mutex; handed back to the queue, so both keep their room
    std::vector<ThreadLines*> taken;  // under write_mutex: the shares whose lines a drain swapped out
    std::atomic<bool> writer_started{false};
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
    std::vector<EventReceiver*> captures;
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
// Counts the filter's changes (from 1): a thread's remembered levels of targets hold for one.
std::atomic<std::uint64_t> g_filter_generation{1};

// Whether the filter passes `level` for `target`. The lowest level passed is remembered per
// thread for the few targets it logs to, until the filter changes.
bool filter_passes(const State& s, Level level, std::string_view target) {
    // A target of up to `kept` bytes is remembered (longer ones are looked up each time).
    static constexpr std::size_t kept = 48;
    struct Remembered {
        std::uint64_t generation = 0;
        std::size_t size = 0;
        int min = kOff;
        char target[kept] = {};
    };
    const std::uint64_t generation = g_filter_generation.load(std::memory_order_acquire);
    const std::size_t n = target.size();
    if (n > kept) return static_cast<int>(level) >= s.filter.min_level(target);
    const Remembered& r = ThreadMemo<Remembered, 4>::find_or_make(
        [&](const Remembered& e) {
            return e.generation == generation && e.size == n && text::words::same_bytes(e.target, target.data(), n);
        },
        [&](Remembered& e) {
            e.generation = generation;
            e.size = n;
            if (n != 0) std::memcpy(e.target, target.data(), n);
            e.min = s.filter.min_level(target);
        });
    return static_cast<int>(level) >= r.min;
}

int open_day_file(const std::filesystem::path& folder, const std::string& prefix, const time::Date& date) {
    auto path = folder / (prefix + "." + date.to_string());
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Decimal digits of an integer, written in place (no temporary text).
template <std::integral I>
void append_integer(std::string& out, I v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_number(std::string& out, const FieldView& v) {
    switch (v.index()) {
        case 1: append_integer(out, *std::get_if<1>(&v)); break;
        case 2: append_integer(out, *std::get_if<2>(&v)); break;
        case 3: out += json::format_f64(*std::get_if<3>(&v)); break;
        default: out += *std::get_if<4>(&v) ? "true" : "false"; break;
    }
}

void append_value_text(std::string& out, const FieldView& v) {
    if (const auto* text = std::get_if<0>(&v)) out += *text;
    else append_number(out, v);
}

// An event as the call gave it (nothing copied).
struct EventView {
    time::TimePoint time;
    std::string_view time_text;  // formatted once for both lines
    std::string_view json_head;  // the JSON line up to its level: "{\"timestamp\":\"<time>\",\"level\":\""
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const FieldArg> fields;
};

// Puts the bytes of a literal at `p`; gives the end.
template <std::size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + (N - 1);
}

char* put(char* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The most bytes a field's value takes in the JSON line.
std::size_t json_value_bound(const FieldView& v) {
    switch (v.index()) {
        case 0: return json::quoted_size_bound(std::get_if<0>(&v)->size());
        case 1:
        case 2: return 20;  // "-9223372036854775808", "18446744073709551615"
        case 3: return json::format_f64(*std::get_if<3>(&v)).size();
        default: return 5;
    }
}

// The JSON line's text from its level to its message's literal, per level.
std::string_view json_level_part(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE\",\"fields\":{\"message\":";
        case Level::Debug: return "DEBUG\",\"fields\":{\"message\":";
        case Level::Info: return "INFO\",\"fields\":{\"message\":";
        case Level::Warn: return "WARN\",\"fields\":{\"message\":";
        case Level::Error: return "ERROR\",\"fields\":{\"message\":";
    }
    return "INFO\",\"fields\":{\"message\":";
}

// The JSON line, written in one pass into room taken once for its longest form: the head the
// second's lines share, the level's part, then each text looked at and copied at once.
void append_json_line(std::string& out, const EventView& e) {
    const std::string_view level_part = json_level_part(e.level);
    constexpr std::string_view target_part = "},\"target\":";
    std::size_t bound = e.json_head.size() + level_part.size() + target_part.size() + 2 +
                        json::quoted_size_bound(e.message.size()) + json::quoted_size_bound(e.target.size());
    for (const auto& f : e.fields) bound += 2 + json::quoted_size_bound(f.name.size()) + json_value_bound(f.value);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + bound, [&](char* d, std::size_t) noexcept {
        char* p = put(d + at, e.json_head);
        p = put(p, level_part);
        p = detail::write_quoted_text(p, e.message);
        for (const auto& f : e.fields) {
            if (f.name == "message") continue;
            *p++ = ',';
            p = detail::write_quoted_text(p, f.name);
            *p++ = ':';
            switch (f.value.index()) {
                case 0: p = detail::write_quoted_text(p, *std::get_if<0>(&f.value)); break;
                case 1: p = std::to_chars(p, p + 20, *std::get_if<1>(&f.value)).ptr; break;
                case 2: p = std::to_chars(p, p + 20, *std::get_if<2>(&f.value)).ptr; break;
                case 3: p = put(p, json::format_f64(*std::get_if<3>(&f.value))); break;
                default: p = *std::get_if<4>(&f.value) ? put(p, "true") : put(p, "false"); break;
            }
        }
        p = put(p, target_part);
        p = detail::write_quoted_text(p, e.target);
        p = put(p, "}\n");
        return static_cast<std::size_t>(p - d);
    });
}

void append_console_line(std::string& out, const EventView& e, bool color) {
    const char* level_color = "";
    switch (e.level) {
        case Level::Trace: level_color = "\x1b[35m"; break;
        case Level::Debug: level_color = "\x1b[34m"; break;
        case Level::Info: level_color = "\x1b[32m"; break;
        case Level::Warn: level_color = "\x1b[33m"; break;
        case Level::Error: level_color = "\x1b[31m"; break;
    }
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
}

// A line's time as RFC 3339 with microseconds and "Z", and its UTC date. The text up to the
// seconds and the date are kept per thread for the second last seen (the thread's memo of it),
// since lines come many to the second; within the second only the fraction is written over, two
// digits at a time. The time stands inside the head of the JSON line, which is kept with it.
// It holds no allocation, so a thread can still log while its thread-locals are destroyed.
struct LineTime {
    static constexpr std::string_view json_open = "{\"timestamp\":\"";
    static constexpr std::string_view json_close = "\",\"level\":\"";
    // json_open, "YYYY-MM-DDTHH:MM:SS" (a nanosecond clock's years have four digits), ".uuuuuuZ",
    // json_close, with room to spare.
    static constexpr std::size_t room = 80;

    std::chrono::sys_seconds second{std::chrono::seconds::min()};
    std::size_t head = 0;  // where ".uuuuuuZ" begins in `text`
    std::size_t size = 0;
    std::array<char, room> text{};
    time::Date date;

    std::string_view time_text() const { return {text.data() + json_open.size(), head + 8 - json_open.size()}; }
    std::string_view json_head() const { return {text.data(), size}; }

    // The calling thread's time text of `t`.
    static const LineTime& of(time::TimePoint t) {
        const auto s = std::chrono::floor<std::chrono::seconds>(t);
        LineTime& kept = ThreadMemo<LineTime>::find_or_make([&](const LineTime& e) { return e.second == s; },
                                                            [&](LineTime& e) { e.start(s, t); });
        kept.set_fraction(t - s);
        return kept;
    }

    void start(std::chrono::sys_seconds s, time::TimePoint t) {
        std::string seconds;
        time::append_rfc3339(seconds, time::TimePoint(s), time::Fraction::None, time::Offset::Z);
        seconds.pop_back();  // without the "Z"
        seconds.resize(std::min(seconds.size(), room - json_open.size() - 8 - json_close.size()));
        char* p = put(text.data(), json_open);
        p = put(p, seconds);
        head = static_cast<std::size_t>(p - text.data());
        p = put(p + 8, json_close);
        size = static_cast<std::size_t>(p - text.data());
        date = time::utc_date(t);
        second = s;
    }
    void set_fraction(std::chrono::nanoseconds within) {
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        const auto micros = static_cast<unsigned>(within.count() / 1000);
        char* d = text.data() + head;
        d[0] = '.';
        std::memcpy(d + 1, pairs + 2 * (micros / 10000), 2);
        std::memcpy(d + 3, pairs + 2 * (micros / 100 % 100), 2);
        std::memcpy(d + 5, pairs + 2 * (micros % 100), 2);
        d[7] = 'Z';
    }
};

}  // namespace

bool enabled(Level level, std::string_view target) {
    if (g_captures.load(std::memory_order_acquire) > 0) return true;
    if (!g_initialized.load(std::memory_order_acquire)) return false;
    return filter_passes(state(), level, target);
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

// Writes all the bytes (one call unless the system takes fewer).
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Beyond this a batch's texts are given back after the write (a burst of lines, a huge line),
// so a quiet gateway does not keep the room a burst once took.
constexpr std::size_t kept_room = 1 << 20;

void give_back_room(std::string& text) {
    if (text.capacity() > kept_room) std::string().swap(text);
}

// Writes one batch: the console lines in one write, and one write per day's file. Under the
// write mutex.
void write_batch(State& s, Lines& batch) {
    if (!batch.console.empty()) write_all(s.console_fd, batch.console);
    std::size_t begin = 0;
    for (const Lines::DayRun& run : batch.days) {
        open_day(s, run.date);
        if (s.fd >= 0) write_all(s.fd, std::string_view(batch.file).substr(begin, run.end - begin));
        begin = run.end;
    }
    batch.clear();
    give_back_room(batch.console);
    give_back_room(batch.file);
}

// Under the write mutex and the share's lock: swaps a thread's lines out, to be added to the
// batch by add_taken_lines (outside the share's lock).
void swap_thread_lines(State& s, ThreadLines& t) {
    if (t.lines.empty()) return;
    std::swap(t.lines, t.spare);
    s.taken.push_back(&t);
}

// Under the write mutex: adds the lines swap_thread_lines took to the batch, in the order of the
// threads' shares.
void add_taken_lines(State& s) {
    for (ThreadLines* t : s.taken) {
        s.batch.append(t->spare);
        t->spare.clear();
        give_back_room(t->spare.console);
        give_back_room(t->spare.file);
    }
    s.taken.clear();
}

// Takes what every thread has deferred, then what is queued, and writes it; whether there was
// anything.
bool drain(State& s) {
    std::lock_guard write(s.write_mutex);
    s.threads.with_all([&](std::span<ThreadLines* const> shares) {
        for (ThreadLines* t : shares) swap_thread_lines(s, *t);
    });
    add_taken_lines(s);
    {
        std::lock_guard lock(s.mutex);
        if (s.batch.empty() && s.queue.empty()) return false;
        if (s.batch.empty()) std::swap(s.batch, s.queue);  // neither grows again
        else s.batch.append(s.queue);
        s.queue.clear();
    }
    write_batch(s, s.batch);
    return true;
}

bool deferred_lines_waiting(const State& s) {
    return s.threads.with_all([](std::span<ThreadLines* const> shares) {
        return std::any_of(shares.begin(), shares.end(), [](const ThreadLines* t) { return !t->lines.empty(); });
    });
}

// Set on a thread's first deferred line (its share is new then): what the thread leaves is
// written when it ends, and the room its share took given back. A line the thread logs after that (from another object's end)
// still goes into its share, which the state keeps.
struct WrittenAtThreadEnd {
    bool armed = false;
    ~WrittenAtThreadEnd() {
        if (!armed) return;
        State& s = state();
        std::lock_guard write(s.write_mutex);
        s.threads.with_mine([&](ThreadLines& t) { swap_thread_lines(s, t); });
        add_taken_lines(s);
        if (!s.batch.empty()) write_batch(s, s.batch);
        s.threads.with_mine([](ThreadLines& t) {
            t.lines = Lines{};
            t.spare = Lines{};
        });
    }
};
thread_local WrittenAtThreadEnd t_written_at_end;

// How long the log thread lets lines gather before it writes them: a busy gateway's lines are
// written about once per gap, each batch in one write per file. Each turn costs a wake-up and a
// write whatever the batch holds, so at one request at a time (a handful of lines per
// millisecond) a short gap spent more on turns than on lines; ten milliseconds keeps the files
// current to the eye while the thread wakes a hundred times a second at most. WARN and ERROR
// lines, flushes and the end of the process do not wait for it.
constexpr std::chrono::microseconds batch_gap{10000};
// Gaps without a line after which the log thread waits to be woken by the next line instead
// (fifty milliseconds of quiet, as before).
constexpr int idle_gaps = 5;

void writer_loop() {
    State& s = state();
    int idle = idle_gaps;
    for (;;) {
        if (idle >= idle_gaps) {
            // Set before the threads' lines are looked at: a line added after that look finds it
            // set and wakes this thread.
            s.writer_waiting.store(true);
            if (deferred_lines_waiting(s)) {
                s.writer_waiting.store(false);
            } else {
                std::unique_lock lock(s.mutex);
                s.queued.wait(lock, [&] { return !s.writer_waiting.load(); });
            }
        }
        std::this_thread::sleep_for(batch_gap);
        idle = drain(s) ? 0 : idle + 1;
    }
}

void flush_at_exit() { flush(); }

// Lines of this thread below WARN go to the log thread (the runtime's I/O threads).
thread_local bool t_defer_lines = false;

// The text a thread formats its queued lines into, its room kept from line to line. Once it is
// destroyed as its thread ends, a line the thread still logs (from another object's end) is
// formatted into a text of its own: `t_line_text_gone`, which has nothing to destroy, says so.
thread_local bool t_line_text_gone = false;
struct LineText {
    std::string text;
    ~LineText() { t_line_text_gone = true; }
};

}  // namespace

void flush() { drain(state()); }

void defer_lines_on_this_thread(bool defer) noexcept { t_defer_lines = defer; }

void event(Level level, std::string_view target, std::string_view message, std::span<const FieldArg> fields) {
    State& s = state();
    // What the event needs of the set-up, read under the lock; the formatting is done outside
    // it, so threads logging at once do not wait for each other's formatting.
    bool to_writers = false;
    bool to_captures = false;
    bool console = false;
    bool color = false;
    const time::Clock* clock = nullptr;
    if (g_captures.load(std::memory_order_acquire) == 0) {
        // No capture: the set-up is read without the lock, and the filter looked at once.
        if (!g_initialized.load(std::memory_order_acquire) || !filter_passes(s, level, target)) return;
        to_writers = true;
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
    EventView view{clock ? clock->now() : time::now(), {}, {}, level, target, message, fields};
    if (to_captures) {
        Event e;
        e.time = view.time;
        e.level = level;
        e.target = std::string(target);
        e.message = std::string(message);
        e.fields.reserve(fields.size());
        for (const auto& f : fields) std::visit([&](const auto& x) { e.fields.emplace_back(f.name, x); }, f.value);
        std::lock_guard lock(s.mutex);
        for (EventReceiver* c : s.captures) c->receive(e);
    }
    if (!to_writers) return;
    const LineTime& line_time = LineTime::of(view.time);
    view.time_text = line_time.time_text();
    view.json_head = line_time.json_head();
    // A deferring thread formats lines below WARN straight into its own lines, which the log
    // thread takes in batches.
    if (level < Level::Warn && t_defer_lines && s.writer_started.load(std::memory_order_acquire)) {
        s.threads.with_mine([&](ThreadLines& own) {
            if (!own.seen) {
                own.seen = true;
                t_written_at_end.armed = true;
            }
            Lines& lines = own.lines;
            if (console) append_console_line(lines.console, view, color);
            append_json_line(lines.file, view);
            const time::Date& date = line_time.date;
            if (lines.days.empty() || lines.days.back().date != date) lines.days.push_back({date, lines.file.size()});
            else lines.days.back().end = lines.file.size();
        });
        // Woken after the lock is released, so that it does not wake only to wait for the lock.
        if (s.writer_waiting.load() && s.writer_waiting.exchange(false)) {
            { std::lock_guard lock(s.mutex); }
            s.queued.notify_one();
        }
        return;
    }
    // Any other line is formatted into this thread's own text (its room is kept from line to
    // line), queued, and written before the call returns, after what every thread queued before.
    thread_local LineText t_line_text;
    std::string own_text;
    std::string& formatted = t_line_text_gone ? own_text : t_line_text.text;
    formatted.clear();
    if (console) append_console_line(formatted, view, color);
    const std::size_t console_size = formatted.size();
    append_json_line(formatted, view);
    const std::string_view text(formatted);
    {
        std::lock_guard lock(s.mutex);
        s.queue.add(text.substr(0, console_size), text.substr(console_size), line_time.date);
    }
    // The room a line of large texts took (up to six times their size) is not kept.
    constexpr std::size_t kept_line_room = 64 * 1024;
    if (formatted.capacity() > kept_line_room) std::string().swap(formatted);
    drain(s);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level, target)) return;
    // The views of a usual number of fields are made on the stack.
    constexpr std::size_t on_stack = 16;
    if (fields.size() <= on_stack) {
        std::array<FieldArg, on_stack> args;
        std::copy(fields.begin(), fields.end(), args.begin());
        event(level, target, message, std::span<const FieldArg>(args.data(), fields.size()));
        return;
    }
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
    g_filter_generation.fetch_add(1, std::memory_order_release);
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
    if (!s.writer_started.load()) {
        // One log thread for the life of the process; what is queued is written at exit too.
        s.writer_started.store(true, std::memory_order_release);
        std::thread(writer_loop).detach();
        std::atexit(flush_at_exit);
    }
    return ok();
}

// ---- receivers ----

void add_receiver(EventReceiver& receiver) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.push_back(&receiver);
    g_captures.fetch_add(1, std::memory_order_release);
}

void remove_receiver(EventReceiver& receiver) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), &receiver), s.captures.end());
    g_captures.fetch_sub(1, std::memory_order_release);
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
    g_filter_generation.fetch_add(1, std::memory_order_release);
    g_initialized.store(false, std::memory_order_release);
    g_console.store(false, std::memory_order_relaxed);
    g_clock.store(nullptr, std::memory_order_relaxed);
}
}  // namespace test_hooks

}  // namespace vorn::core::log
