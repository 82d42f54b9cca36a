#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/http/answer_head.hpp"

namespace http = vorn::core::http;

namespace {

http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& list) {
    http::Headers h;
    for (const auto& [name, value] : list) h.add(name, value);
    return h;
}

// What the three kinds of answer ask for: a whole answer (its length after Connection), the
// answer to HEAD (its length first, or none when the handler gave one), a stream (chunked or
// not).
std::vector<http::AnswerHead> heads_for(unsigned status) {
    std::vector<http::AnswerHead> out;
    for (unsigned version : {10u, 11u})
        for (bool keep : {false, true}) {
            out.push_back({version, status, keep, 0, false, false});
            out.push_back({version, status, keep, 123, false, false});
            out.push_back({version, status, keep, 7, true, false});
            out.push_back({version, status, keep, std::nullopt, false, false});
            out.push_back({version, status, keep, std::nullopt, false, true});
        }
    return out;
}

// The direct head, where it is written, is Beast's byte for byte; where Beast refuses (a body
// where none may be) the direct one is not written either.
void expect_same(const http::Headers& headers, const http::AnswerHead& head, const std::string& what) {
    std::string direct = "kept";
    const bool written = http::append_answer_head(direct, headers, head);
    std::string beast = "kept";
    bool refused = false;
    try {
        http::append_answer_head_beast(beast, headers, head);
    } catch (const std::exception&) {
        refused = true;
    }
    const std::string where = what + " version " + std::to_string(head.version) + " status " +
                              std::to_string(head.status) + " keep " + std::to_string(head.keep) + " length " +
                              (head.length ? std::to_string(*head.length) : "none") + " first " +
                              std::to_string(head.length_first) + " chunked " + std::to_string(head.chunked);
    if (refused) {
        EXPECT_FALSE(written) << where;
        return;
    }
    if (written) EXPECT_EQ(direct, beast) << where;
    else EXPECT_EQ(direct, "kept") << where;
}

TEST(AnswerHead, DirectHeadsAreBeastsOrNotWritten) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool direct;  // written directly for a 200 whole answer
    };
    std::vector<Case> cases = {
        {"none", {}, true},
        {"usual", {{"content-type", "application/json"}, {"cache-control", "no-cache"}}, true},
        {"padded values", {{"X-A", "  spaced\t"}, {"x-b", "\t"}, {"X-Empty", ""}}, true},
        {"own length", {{"content-type", "text/plain"}, {"Content-Length", "99"}}, true},
        {"two own lengths", {{"content-length", "1"}, {"x", "y"}, {"Content-Length", "2"}}, true},
        {"left out", {{"", "v"}, {"x-bad", "a\r\nb"}, {"x-nul", std::string("a\0b", 3)}, {"ok", "1"}}, true},
        {"a repeat", {{"set-cookie", "a=1"}, {"x", "y"}, {"Set-Cookie", "b=2"}}, false},
        {"connection", {{"connection", "keep-alive"}}, false},
        {"connection close", {{"Connection", "close"}, {"x", "1"}}, false},
        {"transfer-encoding", {{"transfer-encoding", "gzip"}}, false},
        {"an unsafe repeat is left out", {{"x", "1"}, {"X", "bad\n"}}, true},
        {"a long value", {{"x-long", std::string(70000, 'v')}}, false},
    };
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 33; ++i) many.emplace_back("x-" + std::to_string(i), "v");
    cases.push_back({"more than 32", many, false});
    many.pop_back();
    cases.push_back({"32", many, true});
    for (const Case& c : cases) {
        const auto headers = headers_of(c.headers);
        std::string into;
        EXPECT_EQ(http::append_answer_head(into, headers, {11, 200, true, 5, false, false}), c.direct) << c.name;
        for (unsigned status : {200u, 101u, 204u, 304u, 404u, 599u, 999u})
            for (const auto& head : heads_for(status)) expect_same(headers, head, c.name);
    }
}

// Generated header lists from a small set of names in both cases (repeats, the names Beast edits,
// values with white space and line breaks), against Beast.
TEST(AnswerHead, GeneratedHeaderListsMatchBeast) {
    std::mt19937 rng(76);
    const std::vector<std::string> names = {"content-type", "Content-Type", "x-a", "X-A", "cache-control",
                                            "content-length", "connection", "transfer-encoding", "vary", ""};
    const std::vector<std::string> values = {"", "v", " v ", "\tv", "a, b", "keep-alive", "close", "chunked", "12",
                                             "bad\r\n", "x y",
                                             "origin, access-control-request-method", "a longer value\r\nafter eight bytes",
                                             "seventeen bytes..\n", std::string("nul after eight \0 x", 19)};
    int direct = 0;
    for (int n = 0; n < 2000; ++n) {
        std::vector<std::pair<std::string, std::string>> list;
        const int count = static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) list.emplace_back(names[rng() % names.size()], values[rng() % values.size()]);
        const auto headers = headers_of(list);
        const unsigned status = std::vector<unsigned>{200, 204, 304, 101, 500}[rng() % 5];
        const auto heads = heads_for(status);
        const auto& head = heads[rng() % heads.size()];
        std::string probe;
        if (http::append_answer_head(probe, headers, head)) ++direct;
        expect_same(headers, head, "case " + std::to_string(n));
    }
    EXPECT_GT(direct, 300);  // the direct path was taken often enough to be tested
}

}  // namespace
