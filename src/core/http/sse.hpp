#pragma once
// Server-sent events: an incremental splitter for received byte streams and the text form of
// events we send. No Asio here.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::http {

inline constexpr std::size_t sse_default_limit = 16u * 1024u * 1024u;

// The content type of the event streams we send.
inline constexpr std::string_view event_stream_content_type = "text/event-stream; charset=utf-8";

// ---- cutting a stream into lines and events ----

// The bytes that end a line: LF alone (a CR before it stays in the line), or LF, CR LF and CR.
enum class LineEndings { Lf, Any };

struct SseCutOptions {
    LineEndings endings = LineEndings::Any;
    // Longest pending line (line cutter) or pending event (event cutter), in bytes.
    std::size_t limit = sse_default_limit;
};

// The first CR or LF in `text` at or after `from`, else npos. Two vectorised byte searches per
// window of 1 KiB instead of one set lookup per byte (the window keeps text with CR endings
// only from being searched to its end for a LF at every line).
inline std::size_t find_line_break(std::string_view text, std::size_t from) {
    constexpr std::size_t window = 1024;
    for (std::size_t at = from; at < text.size(); at += window) {
        const char* begin = text.data() + at;
        const std::size_t n = std::min(window, text.size() - at);
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', n));
        const std::size_t before_lf = lf ? static_cast<std::size_t>(lf - begin) : n;
        if (const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', before_lf)))
            return at + static_cast<std::size_t>(cr - begin);
        if (lf) return at + before_lf;
    }
    return std::string_view::npos;
}

// Calls fn(line, ending) for each line of a whole text; a last line without an ending counts
// too (with an empty ending). `line` and `ending` are adjacent views into `text`. A callback
// that returns a bool stops the walk by returning false.
template <class F>
void for_each_sse_line(std::string_view text, LineEndings endings, F&& fn);

// The payload of a "data:" line: the line trimmed, starting with "data:", the rest trimmed;
// none for any other line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// What a feed of an incremental cutter ended with.
enum class CutStatus {
    Fed,      // every complete piece was handed over
    Stopped,  // the callback asked to stop; the cutter holds nothing more
    TooLong,  // a pending line or event grew beyond the limit; the cutter holds nothing more
};

// Cuts received bytes into lines as they arrive (they may be split anywhere, inside a line
// ending or a UTF-8 character too).
class SseLineCutter {
public:
    explicit SseLineCutter(SseCutOptions options = {}) : options_(options) {}

    // Calls fn(line) (without its ending) for each line the bytes complete; fn returns false to
    // stop.
    template <class F>
    CutStatus feed(std::string_view bytes, F&& fn);

    // The unfinished line held so far.
    [[nodiscard]] std::string_view pending() const { return pending_; }
    // The unfinished line; resets.
    std::string take_rest();

private:
    SseCutOptions options_;
    std::string pending_;
    bool after_cr_ = false;  // the last byte fed was a CR (Any endings): a LF after it is its ending
};

// Cuts received bytes into events byte for byte: an event is everything up to and including
// the empty line that ends it (a stray blank line is an event of its own), so the events put
// together are exactly the bytes fed.
class SseEventCutter {
public:
    explicit SseEventCutter(SseCutOptions options = {}) : options_(options) {}

    // Calls fn(event) for each event the bytes complete, or fn(event, lines) where it takes the
    // number of lines the event has (its empty line included; as for_each_sse_line finds them
    // with any ending). False when the pending event grew beyond the limit.
    template <class F>
    bool feed(std::string_view bytes, F&& fn);

    // The bytes of the event still pending (without its empty line); resets.
    std::string take_rest();
    // Whether bytes of an unfinished event are held.
    [[nodiscard]] bool holding() const { return !pending_.empty(); }

private:
    std::size_t find_break(std::string_view text, std::size_t from) const;
    // Hands over the events complete in `text` from `i` on (`line_start`: where the line at `i`
    // began; `lines`: the lines of that event ended before it); returns where the first
    // unfinished one starts, `i`, `line_start` and `lines` moved on.
    template <class F>
    std::size_t cut(std::string_view text, std::size_t& i, std::size_t& line_start, std::size_t& lines, F& fn) const;

    SseCutOptions options_;
    std::string pending_;
    std::size_t scan_ = 0;        // where the search for the next line ending resumes
    std::size_t line_start_ = 0;  // where the current line began
    std::size_t lines_ = 0;       // lines of the pending event that ended already
};

struct SseEvent {
    std::string event;                // the "event:" field; empty when the event has none
    std::string data;                 // the "data:" lines, joined with line feeds
    bool has_data = false;            // at least one "data:" line (data may still be empty)
    std::optional<std::string> id;    // the "id:" field
    std::string raw;                  // the event's exact bytes, its terminating blank line included
    bool operator==(const SseEvent&) const = default;
};

// Cuts a byte stream into events. Bytes may arrive split anywhere (inside a line ending or a
// UTF-8 character too): the splitter works on bytes and holds what it has not finished.
// Lines end with LF, CR LF or CR; an empty line ends an event. A field is "name:value" with
// one space after the colon dropped when present ("data:x" and "data: x" are the same); a
// line starting with ":" is a comment; a line without a colon is a field with an empty value.
// Every block of at least one line is reported, a block of comments only included (its
// fields are empty); empty lines between events report nothing. An event whose blank line ends
// in a CR that is the last byte fed is reported with the next feed (or by finish()), so that an
// LF coming next stays in its `raw`.
class SseSplitter {
public:
    explicit SseSplitter(std::size_t limit = sse_default_limit) : limit_(limit) {}

    // Feeds bytes and appends each event completed by them to `out`. Fails, and keeps
    // failing, when one line or one pending event grows beyond the limit.
    Status feed(std::string_view bytes, std::vector<SseEvent>& out);
    // Convenience form returning the completed events.
    Result<std::vector<SseEvent>> feed(std::string_view bytes);

    // At the end of the stream: the event still pending without its blank line (its last
    // line counted even without a line ending), if any. Resets the splitter.
    std::optional<SseEvent> finish();

    // Bytes received for the pending event and not yet reported.
    [[nodiscard]] std::size_t pending_bytes() const { return raw_.size(); }

private:
    void end_line();
    void take_event(std::vector<SseEvent>& out);
    Status check_limits();

    std::size_t limit_;
    std::string line_;
    std::string raw_;
    SseEvent current_;
    std::size_t lines_ = 0;
    bool after_cr_ = false;
    bool held_ = false;  // the pending event is complete but for the LF that may follow its last CR
    std::optional<std::string> failure_;
};

// "event: <event>\n" (left out when event is empty), one "data: <line>\n" per line of data
// (lines split at LF, CR LF or CR; empty data gives one "data: \n"), then "\n".
std::string sse_event(std::string_view event, std::string_view data);
void append_sse_event(std::string& out, std::string_view event, std::string_view data);
// An event without a name: sse_event("", data).
inline std::string sse_data(std::string_view data) { return sse_event({}, data); }
// ": <text>\n\n", a comment that clients skip (used as a keep-alive).
std::string sse_comment(std::string_view text);

// ---- template definitions ----

template <class F>
void for_each_sse_line(std::string_view text, LineEndings endings, F&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t p = endings == LineEndings::Lf ? text.find('\n', i) : find_line_break(text, i);
        std::string_view line;
        std::string_view ending;
        if (p == std::string_view::npos) {
            line = text.substr(i);
            ending = text.substr(text.size());
        } else {
            std::size_t len = (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1;
            line = text.substr(i, p - i);
            ending = text.substr(p, len);
        }
        i = line.size() + ending.size() + static_cast<std::size_t>(line.data() - text.data());
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view, std::string_view>, bool>) {
            if (!fn(line, ending)) return;
        } else {
            fn(line, ending);
        }
    }
}

template <class F>
CutStatus SseLineCutter::feed(std::string_view bytes, F&& fn) {
    std::size_t i = 0;
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes.front() == '\n') i = 1;  // the LF of a CR LF split across feeds
    }
    const bool any = options_.endings == LineEndings::Any;
    while (i < bytes.size()) {
        std::size_t p = any ? find_line_break(bytes, i) : bytes.find('\n', i);
        if (p == std::string_view::npos) {
            pending_.append(bytes.substr(i));
            break;
        }
        std::size_t len = 1;
        if (bytes[p] == '\r') {
            if (p + 1 == bytes.size()) after_cr_ = true;
            else if (bytes[p + 1] == '\n') len = 2;
        }
        std::string_view piece = bytes.substr(i, p - i);
        i = p + len;
        bool go_on = true;
        if (pending_.empty()) {
            if (piece.size() > options_.limit) {
                take_rest();
                return CutStatus::TooLong;
            }
            go_on = fn(piece);
        } else {
            pending_.append(piece);
            if (pending_.size() > options_.limit) {
                take_rest();
                return CutStatus::TooLong;
            }
            std::string line = std::exchange(pending_, {});
            go_on = fn(std::string_view(line));
        }
        if (!go_on) {
            take_rest();
            return CutStatus::Stopped;
        }
    }
    if (pending_.size() > options_.limit) {
        take_rest();
        return CutStatus::TooLong;
    }
    return CutStatus::Fed;
}

template <class F>
std::size_t SseEventCutter::cut(std::string_view text, std::size_t& i, std::size_t& line_start, std::size_t& lines,
                                F& fn) const {
    std::size_t consumed = 0;
    for (;;) {
        std::size_t p = find_break(text, i);
        if (p == std::string::npos) {
            i = text.size();
            break;
        }
        std::size_t len = 1;
        if (text[p] == '\r') {
            if (p + 1 == text.size()) {  // a CR at the end: its LF may still come
                i = p;
                break;
            }
            if (text[p + 1] == '\n') len = 2;
        }
        const bool empty_line = p == line_start;
        i = p + len;
        line_start = i;
        ++lines;
        if (empty_line) {
            if constexpr (std::is_invocable_v<F&, std::string_view, std::size_t>) fn(text.substr(consumed, i - consumed), lines);
            else fn(text.substr(consumed, i - consumed));
            consumed = i;
            lines = 0;
        }
    }
    return consumed;
}

template <class F>
bool SseEventCutter::feed(std::string_view bytes, F&& fn) {
    if (pending_.empty()) {
        // Nothing held: the events these bytes complete are handed over from them, and only the
        // unfinished rest is kept.
        std::size_t i = 0;
        std::size_t line_start = 0;
        lines_ = 0;
        const std::size_t consumed = cut(bytes, i, line_start, lines_, fn);
        pending_.assign(bytes.substr(consumed));
        scan_ = i - consumed;
        line_start_ = line_start - consumed;
        return pending_.size() <= options_.limit;
    }
    pending_.append(bytes);
    std::size_t i = scan_;
    std::size_t line_start = line_start_;
    const std::size_t consumed = cut(pending_, i, line_start, lines_, fn);
    if (consumed > 0) {
        pending_.erase(0, consumed);
        i -= consumed;
        line_start -= consumed;
    }
    scan_ = i;
    line_start_ = line_start;
    return pending_.size() <= options_.limit;
}

}  // namespace vorn::core::http
