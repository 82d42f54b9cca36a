/*
 * Splits received event-stream bytes into events and builds the text of events to send. The
 * splitter gathers the current line in one buffer and the pending event's exact bytes in another;
 * a finished line is parsed into the current event, and a blank line hands that event to the
 * caller. A carriage return at the end of a feed leaves state behind for the next call, so one
 * splitter must see a stream's bytes in order. Failure sticks until finish() resets it.
 */
#include "core/http/sse.hpp"

#include <algorithm>
#include <utility>

#include "core/text/text.hpp"

namespace vorn::core::http {

namespace {

// Whole mebibytes are shortened: 16777216 gives "16 MiB", 1500000 gives "1500000 bytes".
std::string limit_text(std::size_t limit) {
    constexpr std::size_t mib = 1024u * 1024u;
    if (limit >= mib && limit % mib == 0) return std::to_string(limit / mib) + " MiB";
    return std::to_string(limit) + " bytes";
}

}  // namespace

std::optional<std::string_view> sse_data_payload(std::string_view line) {
    std::string_view t = core::text::trim(line);
    if (!t.starts_with("data:")) return std::nullopt;
    return core::text::trim(t.substr(5));
}

// Clearing the flag too makes an LF at the start of the next feed end a line of its own.
std::string SseLineCutter::take_rest() {
    after_cr_ = false;
    return std::exchange(pending_, {});
}

std::size_t SseEventCutter::find_break(std::string_view text, std::size_t from) const {
    if (options_.endings == LineEndings::Lf) return text.find('\n', from);
    return find_line_break(text, from);
}

// The offsets index into pending_, so they must go back to zero with it.
std::string SseEventCutter::take_rest() {
    scan_ = line_start_ = lines_ = 0;
    return std::exchange(pending_, {});
}

// A size equal to the limit passes. raw_ contains the line as well, so the line is tested first to
// get the more specific message.
Status SseSplitter::check_limits() {
    if (line_.size() > limit_)
        failure_ = "SSE line longer than " + limit_text(limit_) + " in the event stream";
    else if (raw_.size() > limit_)
        failure_ = "SSE event longer than " + limit_text(limit_) + " in the event stream";
    if (failure_) return fail(*failure_);
    return ok();
}

void SseSplitter::end_line() {
    // Comments and unknown fields count too, which is why a block of comments alone is still
    // reported.
    ++lines_;
    std::string_view line = line_;
    if (!line.empty() && line.front() != ':') {
        auto colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
        if (name == "event") {
            current_.event.assign(value);
        } else if (name == "data") {
            // Testing has_data instead of the text keeps an empty first line: "data:" then
            // "data:x" gives "\nx".
            if (current_.has_data) current_.data.push_back('\n');
            current_.data.append(value);
            current_.has_data = true;
        } else if (name == "id") {
            // An id containing a NUL is ignored and an earlier one in the event stays.
            if (value.find('\0') == std::string_view::npos) current_.id.emplace(value);
        }
    }
    line_.clear();
}

void SseSplitter::take_event(std::vector<SseEvent>& out) {
    // With no line counted this is a stray blank line, and its bytes are dropped.
    if (lines_ > 0) {
        current_.raw = std::move(raw_);
        out.push_back(std::move(current_));
    }
    current_ = SseEvent{};
    raw_.clear();
    lines_ = 0;
}

Status SseSplitter::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    if (failure_) return fail(*failure_);
    std::size_t i = 0;
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes[0] == '\n') {  // the LF of a CR LF split across feeds
            raw_.push_back('\n');
            ++i;
        }
        // The event that CR ended was held for that LF.
        if (held_) {
            held_ = false;
            take_event(out);
        }
    }
    while (i < bytes.size()) {
        // Copy up to the next line ending in one go.
        std::size_t stop = i;
        while (stop < bytes.size() && bytes[stop] != '\n' && bytes[stop] != '\r') ++stop;
        if (stop > i) {
            line_.append(bytes.substr(i, stop - i));
            raw_.append(bytes.substr(i, stop - i));
            // Checked before any line ending is seen, so a line that never ends still fails.
            if (auto st = check_limits(); !st) return st;
            i = stop;
            continue;
        }
        const char c = bytes[i++];
        raw_.push_back(c);
        if (c == '\r') {
            if (i < bytes.size()) {
                if (bytes[i] == '\n') {
                    raw_.push_back('\n');
                    ++i;
                }
            } else {
                after_cr_ = true;
            }
        }
        // A line has ended; an empty one ends the event (or is a stray blank line). Ended by
        // the feed's last byte, a CR, the event waits for the next byte: an LF there is its own.
        if (line_.empty()) {
            // After "data: x\n\r" the event waits; a following "\n" joins its raw, while any other
            // byte releases it unchanged and starts the next event.
            if (after_cr_) held_ = true;
            else take_event(out);
            continue;
        }
        end_line();
        if (auto st = check_limits(); !st) return st;
    }
    return ok();
}

Result<std::vector<SseEvent>> SseSplitter::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    // Events completed before the failure are discarded here; the other overload leaves them in
    // `out`.
    if (auto st = feed(bytes, out); !st) return std::unexpected(st.error());
    return out;
}

std::optional<SseEvent> SseSplitter::finish() {
    if (!line_.empty()) end_line();
    std::optional<SseEvent> result;
    if (lines_ > 0) {
        current_.raw = std::move(raw_);
        result = std::move(current_);
    }
    current_ = SseEvent{};
    raw_.clear();
    line_.clear();
    lines_ = 0;
    after_cr_ = false;
    held_ = false;
    failure_.reset();
    return result;
}

void append_sse_event(std::string& out, std::string_view event, std::string_view data) {
    if (!event.empty()) {
        out.append("event: ");
        out.append(event);
        out.push_back('\n');
    }
    std::size_t i = 0;
    // Runs at least once, so empty data still gets its line. Data "a\n" gives "data: a" and an
    // empty "data: ", which the splitter joins back to "a\n".
    for (;;) {
        std::size_t end = find_line_break(data, i);
        out.append("data: ");
        out.append(data.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        out.push_back('\n');
        if (end == std::string_view::npos) break;
        i = end + 1;
        if (data[end] == '\r' && i < data.size() && data[i] == '\n') ++i;
    }
    out.push_back('\n');
}

std::string sse_event(std::string_view event, std::string_view data) {
    std::string out;
    // 16 covers "event: ", "data: " and three line feeds, exact for a named event with one line of
    // data.
    out.reserve(event.size() + data.size() + 16);
    append_sse_event(out, event, data);
    return out;
}

std::string sse_comment(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    out.append(": ");
    out.append(text);
    out.append("\n\n");
    return out;
}

}  // namespace vorn::core::http
