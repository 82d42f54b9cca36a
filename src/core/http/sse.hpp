#pragma once
// Server-sent events: an incremental splitter for received byte streams and the text form of
// events we send. No Asio here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::http {

inline constexpr std::size_t sse_default_limit = 16u * 1024u * 1024u;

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
// fields are empty); empty lines between events report nothing.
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

}  // namespace vorn::core::http
