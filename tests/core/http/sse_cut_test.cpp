// One table of byte sequences through every mode of the event-stream cutters: byte-exact
// events, lines with either ending set, data payloads, and the field splitter. Each row is fed
// as its chunks and again one byte at a time; both feeds must give the same pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/sse.hpp"

namespace http = vorn::core::http;

namespace {

struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    // Expected:
    std::vector<std::string> events;  // byte-exact, then the rest when not empty
    std::vector<std::string> lines_any;
    std::vector<std::string> lines_lf;
    std::vector<std::string> data;  // payloads of the "data:" lines (LF or CR ending)
    bool too_long = false;
};

struct Pieces {
    std::vector<std::string> events;
    std::vector<std::string> lines_any;
    std::vector<std::string> lines_lf;
    std::vector<std::string> data;
    std::vector<std::string> split_data;  // the field splitter's data of events with data
    std::vector<std::size_t> event_lines;  // as the cutter counts them
    bool events_too_long = false;
    bool lines_too_long = false;
    bool split_failed = false;
};

Pieces cut(const std::vector<std::string>& chunks, std::size_t limit) {
    Pieces p;
    http::SseEventCutter events({http::LineEndings::Any, limit});
    http::SseLineCutter any({http::LineEndings::Any, limit});
    http::SseLineCutter lf({http::LineEndings::Lf, limit});
    http::SseSplitter splitter(limit);
    bool any_open = true;
    bool lf_open = true;
    std::vector<http::SseEvent> split;
    for (const std::string& chunk : chunks) {
        if (!p.events_too_long && !events.feed(chunk, [&](std::string_view e, std::size_t lines) {
                p.events.emplace_back(e);
                p.event_lines.push_back(lines);
            }))
            p.events_too_long = true;
        if (any_open) {
            auto status = any.feed(chunk, [&](std::string_view line) {
                p.lines_any.emplace_back(line);
                if (auto payload = http::sse_data_payload(line)) p.data.emplace_back(*payload);
                return true;
            });
            if (status == http::CutStatus::TooLong) any_open = false, p.lines_too_long = true;
        }
        if (lf_open) {
            auto status = lf.feed(chunk, [&](std::string_view line) {
                p.lines_lf.emplace_back(line);
                return true;
            });
            if (status == http::CutStatus::TooLong) lf_open = false, p.lines_too_long = true;
        }
        if (!p.split_failed && !splitter.feed(chunk, split)) p.split_failed = true;
    }
    if (!p.events_too_long) {
        std::string rest = events.take_rest();
        if (!rest.empty()) p.events.push_back(rest);
    }
    if (any_open && !any.pending().empty()) {
        std::string rest = any.take_rest();
        p.lines_any.push_back(rest);
        if (auto payload = http::sse_data_payload(rest)) p.data.emplace_back(*payload);
    }
    if (lf_open && !lf.pending().empty()) p.lines_lf.push_back(lf.take_rest());
    if (!p.split_failed) {
        if (auto last = splitter.finish()) split.push_back(*last);
    }
    for (const auto& e : split)
        if (e.has_data) p.split_data.push_back(e.data);
    return p;
}

std::vector<std::string> bytewise(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks)
        for (char b : c) out.emplace_back(1, b);
    return out;
}

// The whole-text walk gives the lines the incremental cutter gives.
std::vector<std::string> whole_lines(const std::vector<std::string>& chunks, http::LineEndings endings) {
    std::string text;
    for (const auto& c : chunks) text += c;
    std::vector<std::string> out;
    http::for_each_sse_line(text, endings, [&](std::string_view line, std::string_view) { out.emplace_back(line); });
    return out;
}

constexpr std::size_t big = http::sse_default_limit;

const std::vector<Row> rows = {
    {"LF endings", {"data: a\n\ndata: b\n\n"}, big,
     {"data: a\n\n", "data: b\n\n"}, {"data: a", "", "data: b", ""}, {"data: a", "", "data: b", ""}, {"a", "b"}},
    {"CR LF endings", {"data: a\r\n\r\ndata: b\r\n\r\n"}, big,
     {"data: a\r\n\r\n", "data: b\r\n\r\n"}, {"data: a", "", "data: b", ""},
     {"data: a\r", "\r", "data: b\r", "\r"}, {"a", "b"}},
    // A CR at the very end may be the first half of a CR LF: the byte-exact event waits.
    {"CR endings", {"data: a\r\rdata: b\r\r"}, big,
     {"data: a\r\r", "data: b\r\r"}, {"data: a", "", "data: b", ""}, {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
    {"split inside a line and inside a CR LF", {"da", "ta: x\r", "\n\r", "\ndata", ": y\n", "\n"}, big,
     {"data: x\r\n\r\n", "data: y\n\n"}, {"data: x", "", "data: y", ""}, {"data: x\r", "\r", "data: y", ""},
     {"x", "y"}},
    {"split inside a UTF-8 character", {"data: \xc3", "\xa9\n\ndata: \xe2\x82", "\xac\n\n"}, big,
     {"data: \xc3\xa9\n\n", "data: \xe2\x82\xac\n\n"}, {"data: \xc3\xa9", "", "data: \xe2\x82\xac", ""},
     {"data: \xc3\xa9", "", "data: \xe2\x82\xac", ""}, {"\xc3\xa9", "\xe2\x82\xac"}},
    {"comment, event name and a last line without ending", {": ping\n\nevent: e\ndata: y\n\ndata: z"}, big,
     {": ping\n\n", "event: e\ndata: y\n\n", "data: z"}, {": ping", "", "event: e", "data: y", "", "data: z"},
     {": ping", "", "event: e", "data: y", "", "data: z"}, {"y", "z"}},
    {"overlong event", {"data: 0123", "456789abcdef", "\n\n"}, 12, {}, {}, {}, {}, true},
    // Line endings searched for past 1 KiB: CR endings with no LF for a long way, then a long line.
    {"long lines", {"data: " + std::string(1500, 'x') + "\r\rdata: b\n\ndata: " + std::string(3000, 'y') + "\n\n"}, big,
     {"data: " + std::string(1500, 'x') + "\r\r", "data: b\n\n", "data: " + std::string(3000, 'y') + "\n\n"},
     {"data: " + std::string(1500, 'x'), "", "data: b", "", "data: " + std::string(3000, 'y'), ""},
     {"data: " + std::string(1500, 'x') + "\r\rdata: b", "", "data: " + std::string(3000, 'y'), ""},
     {std::string(1500, 'x'), "b", std::string(3000, 'y')}},
};

TEST(SseCut, EveryModeOverOneTable) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& chunks : {row.chunks, bytewise(row.chunks)}) {
            Pieces p = cut(chunks, row.limit);
            if (row.too_long) {
                EXPECT_TRUE(p.events_too_long);
                EXPECT_TRUE(p.lines_too_long);
                EXPECT_TRUE(p.split_failed);
                continue;
            }
            EXPECT_FALSE(p.events_too_long || p.lines_too_long || p.split_failed);
            EXPECT_EQ(p.events, row.events);
            EXPECT_EQ(p.lines_any, row.lines_any);
            EXPECT_EQ(p.lines_lf, row.lines_lf);
            EXPECT_EQ(p.data, row.data);
            EXPECT_EQ(p.split_data, row.data);
            EXPECT_EQ(whole_lines(chunks, http::LineEndings::Any), row.lines_any);
            EXPECT_EQ(whole_lines(chunks, http::LineEndings::Lf), row.lines_lf);
            // Each event handed over with the number of its lines the whole-text walk finds.
            ASSERT_LE(p.event_lines.size(), p.events.size());
            for (std::size_t k = 0; k < p.event_lines.size(); ++k)
                EXPECT_EQ(p.event_lines[k], whole_lines({p.events[k]}, http::LineEndings::Any).size()) << p.events[k];
        }
    }
}

// The splitter's events, the one left at the end included, of a stream fed in the given pieces.
std::vector<http::SseEvent> split_events(const std::vector<std::string_view>& pieces) {
    http::SseSplitter splitter;
    std::vector<http::SseEvent> out;
    for (std::string_view piece : pieces) EXPECT_TRUE(splitter.feed(piece, out));
    if (auto last = splitter.finish()) out.push_back(std::move(*last));
    return out;
}

// Wherever a stream is cut, once or twice, each event keeps its exact bytes in `raw` (a CR LF
// cut between its CR and its LF included) and reads as it does in one piece.
TEST(SseCut, SplitterKeepsEachEventsBytesAcrossEveryCut) {
    struct Stream {
        std::string text;
        std::vector<std::string> raws;  // the events' bytes, in order
    };
    const Stream streams[] = {
        {": ping\r\n\r\nevent: e\r\ndata: a\r\ndata: b\r\n\r\n\r\ndata: c\r\rdata: d\n\n\ndata: \xc3\xa9\r\n\r\n",
         {": ping\r\n\r\n", "event: e\r\ndata: a\r\ndata: b\r\n\r\n", "data: c\r\r", "data: d\n\n",
          "data: \xc3\xa9\r\n\r\n"}},
        // Ended by a lone CR, and by a last line without its blank line.
        {"data: x\r\rid: 7\rdata: y\r\r", {"data: x\r\r", "id: 7\rdata: y\r\r"}},
        {"data: x\n\ndata: tail\r\n", {"data: x\n\n", "data: tail\r\n"}},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.text);
        const std::string_view text = stream.text;
        const std::vector<http::SseEvent> whole = split_events({text});
        std::vector<std::string> raws;
        for (const auto& e : whole) raws.push_back(e.raw);
        ASSERT_EQ(raws, stream.raws);
        for (std::size_t a = 0; a <= text.size(); ++a) {
            ASSERT_EQ(split_events({text.substr(0, a), text.substr(a)}), whole) << "cut at " << a;
            for (std::size_t b = a; b <= text.size(); ++b)
                ASSERT_EQ(split_events({text.substr(0, a), text.substr(a, b - a), text.substr(b)}), whole)
                    << "cut at " << a << " and " << b;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t k = 0; k < text.size(); ++k) bytes.push_back(text.substr(k, 1));
        EXPECT_EQ(split_events(bytes), whole);
    }
}

// A callback may stop the line cutter; it then holds nothing.
TEST(SseCut, LineCutterStops) {
    http::SseLineCutter lines;
    std::vector<std::string> seen;
    auto status = lines.feed("a\nb\nc", [&](std::string_view line) {
        seen.emplace_back(line);
        return line != "a";
    });
    EXPECT_EQ(status, http::CutStatus::Stopped);
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_TRUE(lines.pending().empty());
}

}  // namespace
