/*
 * Checks the event-stream splitter and the writer functions that build event text. One constant
 * sample stream is fed whole, in every one- and two-cut division and byte by byte, and a shared
 * helper compares each result with one table of expected events. The other tests use short inputs
 * of their own for timing, field syntax, leftovers and size limits. Feeding goes through two
 * forms: one appends to a caller's vector, the other returns the events or an error. The last test
 * feeds writer output back into the splitter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/sse.hpp"

namespace http = vorn::core::http;

namespace {

// Three events with the three line endings, a multi-byte UTF-8 payload, a comment, a field
// without a space after its colon and a multi-line data field.
const std::string sample =
    "event: first\n"
    "data: {\"text\":\"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"}\n"
    "\n"
    ": keep-alive\r\n"
    "data:second\r\n"
    "id: 7\r\n"
    "\r\n"
    "data: line one\r"
    "data: line two\r"
    "\r"
    "data: [DONE]\n\n";

// Holds only the event name and data; the raw bytes and the one id in the sample are checked
// separately in check().
struct Expected {
    std::string event;
    std::string data;
};

// In stream order. An event without an "event:" line has an empty name, and the two data lines of
// the third are joined by a single LF.
const std::vector<Expected> expected = {
    {"first", "{\"text\":\"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"}"},
    {"", "second"},
    {"", "line one\nline two"},
    {"", "[DONE]"},
};

// A failed ASSERT here returns from this helper only, so the calling loop goes on. The size check
// must come first because got[i] and the fixed got[1] below index without bounds checks.
void check(const std::vector<http::SseEvent>& got, const std::string& where) {
    ASSERT_EQ(got.size(), expected.size()) << where;
    std::string raw;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, expected[i].event) << where << " event " << i;
        EXPECT_EQ(got[i].data, expected[i].data) << where << " event " << i;
        EXPECT_TRUE(got[i].has_data) << where;
        raw += got[i].raw;
    }
    EXPECT_EQ(raw, sample) << where << ": the raw bytes of the events give back the stream";
    EXPECT_EQ(got[1].id, std::optional<std::string>("7")) << where;
}

TEST(SseSplitter, EverySplitPointGivesTheSameEvents) {
    // Both ends are included, so an empty first or second piece is also fed; other cuts fall
    // inside a UTF-8 character or between a CR and its LF.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        http::SseSplitter splitter;
        std::vector<http::SseEvent> got;
        ASSERT_TRUE(splitter.feed(std::string_view(sample).substr(0, cut), got));
        ASSERT_TRUE(splitter.feed(std::string_view(sample).substr(cut), got));
        check(got, "split at " + std::to_string(cut));
        // The sample ends with a blank line closed by LF, so nothing may be left over for finish()
        // to report.
        EXPECT_EQ(splitter.pending_bytes(), 0u);
        EXPECT_FALSE(splitter.finish().has_value());
    }
}

TEST(SseSplitter, EveryPairOfSplitPointsAndByteByByte) {
    for (std::size_t a = 0; a <= sample.size(); ++a) {
        for (std::size_t b = a; b <= sample.size(); ++b) {
            http::SseSplitter splitter;
            std::vector<http::SseEvent> got;
            std::string_view s = sample;
            ASSERT_TRUE(splitter.feed(s.substr(0, a), got));
            ASSERT_TRUE(splitter.feed(s.substr(a, b - a), got));
            ASSERT_TRUE(splitter.feed(s.substr(b), got));
            check(got, "splits at " + std::to_string(a) + "," + std::to_string(b));
        }
    }
    http::SseSplitter splitter;
    std::vector<http::SseEvent> got;
    // The view points at the loop's own copy of the character, which is gone after each pass, so
    // the splitter has to copy what it holds between feeds.
    for (char c : sample) ASSERT_TRUE(splitter.feed(std::string_view(&c, 1), got));
    check(got, "byte by byte");
}

TEST(SseSplitter, EventsAreReportedAsSoonAsTheirBlankLineArrives) {
    http::SseSplitter splitter;
    auto r = splitter.feed("data: a\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // The leading LF is the blank line that completes event "a"; "data: b" and its CR stay
    // pending.
    r = splitter.feed("\ndata: b\r");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].data, "a");
    // A CR at the end of a feed may be the first half of CR LF: the event still ends on the
    // following CR (CR LF CR) or CR LF CR LF, never earlier than its blank line.
    r = splitter.feed("\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    r = splitter.feed("\r\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].data, "b");
    EXPECT_EQ((*r)[0].raw, "data: b\r\n\r\n");
}

TEST(SseSplitter, FieldForms) {
    struct Case {
        std::string input;
        std::string event, data;
        bool has_data;
    };
    // Every input yields exactly one event, even one with only a comment or unknown field;
    // has_data tells such events from those with an empty payload. Two empty "data:" lines give
    // "\n", the separator between two empty values.
    const Case cases[] = {
        {"data:x\n\n", "", "x", true},
        {"data: x\n\n", "", "x", true},
        {"data:  x\n\n", "", " x", true},       // only one space is dropped
        {"data\n\n", "", "", true},             // a field without colon: empty value
        {"data:\ndata:\n\n", "", "\n", true},
        {"event:ping\n\n", "ping", "", false},
        {": only a comment\n\n", "", "", false},
        {"retry: 10\nfoo: bar\ndata: y\n\n", "", "y", true},
        {"DATA: no\n\n", "", "", false},         // names are case-sensitive
    };
    for (const auto& c : cases) {
        http::SseSplitter splitter;
        auto r = splitter.feed(c.input);
        ASSERT_TRUE(r) << c.input;
        ASSERT_EQ(r->size(), 1u) << c.input;
        EXPECT_EQ((*r)[0].event, c.event) << c.input;
        EXPECT_EQ((*r)[0].data, c.data) << c.input;
        EXPECT_EQ((*r)[0].has_data, c.has_data) << c.input;
    }
}

TEST(SseSplitter, StrayBlankLinesAndTheUnterminatedTail) {
    http::SseSplitter splitter;
    // The stream opens with three blank lines, ended by LF, CR LF and CR. They produce no events,
    // and their bytes do not appear in the raw text of the next one.
    auto r = splitter.feed("\n\r\n\rdata: a\n\ndata: tail");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].raw, "data: a\n\n");
    auto tail = splitter.finish();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->data, "tail");
    EXPECT_EQ(tail->raw, "data: tail");
    EXPECT_FALSE(splitter.finish());
}

TEST(SseSplitter, LongLinesAndEventsFailTheStream) {
    {
        http::SseSplitter splitter(16);
        auto r = splitter.feed("data: 0123456789");  // 16 bytes: still fine
        ASSERT_TRUE(r);
        r = splitter.feed("A");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "SSE line longer than 16 bytes in the event stream");
        EXPECT_FALSE(splitter.feed("\n\n")) << "a failed splitter stays failed";
    }
    {
        http::SseSplitter splitter(16);
        // Each line is 7 bytes and within the limit, but with endings the three add up to 24, so
        // the event limit is what fails.
        auto r = splitter.feed("data: a\ndata: b\ndata: c\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "SSE event longer than 16 bytes in the event stream");
    }
    {
        // The default limit is 16 MiB per line or pending event.
        http::SseSplitter splitter;
        std::string big(16u * 1024u * 1024u, 'x');
        // These 6 bytes matter: the next piece alone is exactly 16 MiB, which the limit would
        // still allow, and only the pending prefix pushes the line over it.
        ASSERT_TRUE(splitter.feed("data: "));
        auto r = splitter.feed(big);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "SSE line longer than 16 MiB in the event stream");
    }
}

TEST(SseWriter, EventTexts) {
    EXPECT_EQ(http::sse_event("message_start", "{\"a\":1}"), "event: message_start\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(http::sse_data("[DONE]"), "data: [DONE]\n\n");
    // LF, CR LF and CR each start a new data line, so a payload's own line breaks cannot end the
    // event early. Reading it back would give LF for all three.
    EXPECT_EQ(http::sse_data("a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
    EXPECT_EQ(http::sse_data(""), "data: \n\n");
    EXPECT_EQ(http::sse_comment("ping"), ": ping\n\n");
    // What the writer produces, the splitter reads back.
    http::SseSplitter splitter;
    auto r = splitter.feed(http::sse_event("e", "x\ny"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].event, "e");
    EXPECT_EQ((*r)[0].data, "x\ny");
}

}  // namespace
