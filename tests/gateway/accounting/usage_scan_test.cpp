// Usage read by the scan equals usage read by a full parse, over whole answers and event
// payloads of the three formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/generated_json.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "gateway/accounting/usage.hpp"
#include "gateway/accounting/usage_scan.hpp"
#include "gateway/accounting/usage_text.hpp"

namespace gw = vorn::gateway;
namespace json = vorn::core::json;

namespace {

const std::vector<std::string> texts = {
    R"({"id":"c1","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":12,"completion_tokens":5}})",
    R"({"choices":[],"usage":{"completion_tokens":5,"prompt_tokens":12,"total_tokens":17}})",
    R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":30,"output_tokens":1}}})",
    R"({"type":"message_delta","delta":{},"usage":{"output_tokens":44}})",
    R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":7,"output_tokens":9}}})",
    R"({"usage":null,"choices":[{"delta":{"content":"x"}}]})",
    R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})",
    R"({"usage":{"prompt_tokens":"12","input_tokens":3}})",
    R"({"usage":{"input_tokens":3,"vorn_estimated":true}})",
    R"({"message":"text","usage":{"output_tokens":2}})",
    R"({"message":{"content":[{"usage":{"input_tokens":99}}]}})",
    R"({"note":"\"usage\":{\"prompt_tokens\":5}","choices":[]})",
    R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2}})",
    R"({"usag\u0065":{"prompt_tokens":1}})",
    R"({"response":{"usage":{"input_tokens":1}},"usage":{"prompt_tokens":4,"completion_tokens":4}})",
    "{ \"usage\" : { \"prompt_tokens\" : 1e1 , \"completion_tokens\" : 2 } }\n",
    R"([{"usage":{"prompt_tokens":1}}])",
    R"({"usage":{"prompt_tokens":1})",
};

TEST(UsageScan, EqualsTheFullParse) {
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::optional<gw::UsageInfo> full;
        if (auto doc = json::parse(text)) full = gw::usage_in_value(*doc);
        EXPECT_EQ(gw::usage_in_text(text), full);
        if (auto scanned = gw::usage_scan::scanned_usage(text)) { EXPECT_EQ(*scanned, full); }
    }
}

// The scan reads the ordinary answers itself (no full parse needed).
TEST(UsageScan, ReadsOrdinaryAnswers) {
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(gw::usage_scan::scanned_usage(texts[i]).has_value()) << texts[i];
}

// The usage the relay reads from the members its sorted copy's walk noted (`usage`'s own members
// among them) is the usage of the full parse, over the texts above and generated answers whose
// `usage` holds the counts in any order, repeated, of any kind of value.
TEST(UsageScan, NotedByTheSortedCopyEqualsTheFullParse) {
    std::vector<std::string> all;
    for (const std::string& text : texts) all.push_back(R"({"model":"m",)" + text.substr(1));
    vorn::test_json::Xorshift next{0x5bd1e9955bd1e995ull};
    const char* keys[] = {"prompt_tokens", "input_tokens", "completion_tokens", "output_tokens", "vorn_estimated",
                          "total_tokens", "usage"};
    const char* strings[] = {R"("12")", R"("")", R"("\u0031")"};
    const char* numbers[] = {"0", "7", "-0", "-3", "2.5", "18446744073709551615", "18446744073709551616", "true", "false", "null"};
    const char* spaces[] = {"", "", " ", "\n"};
    const vorn::test_json::Vocabulary vocabulary{keys, strings, numbers, spaces};
    const char* holders[] = {"usage", "usage", "usage", "message", "response", "choices"};
    for (int n = 0; n < 3000; ++n) {
        std::string text = R"({"model":"m")";
        for (std::uint64_t k = 0, members = 1 + next(3); k < members; ++k) {
            text += ",\"";
            text += holders[next(std::size(holders))];
            text += "\":";
            if (next(4) == 0) {
                vorn::test_json::append_value(text, next, vocabulary, 2);
                continue;
            }
            text += '{';
            for (std::uint64_t j = 0, counts = next(5); j < counts; ++j) {
                if (j) text += ',';
                text += spaces[next(std::size(spaces))];
                text += '"';
                text += keys[next(std::size(keys))];
                text += "\":";
                vorn::test_json::append_value(text, next, vocabulary, 3);
            }
            text += '}';
        }
        text += '}';
        all.push_back(std::move(text));
    }
    int noted = 0;
    for (const std::string& text : all) {
        SCOPED_TRACE(text);
        std::optional<gw::UsageInfo> full;
        if (auto doc = json::parse(text)) full = gw::usage_in_value(*doc);
        gw::UsageWatch watch;
        std::string out;
        const auto made = json::append_sorted_set_member(out, text, "model", R"("c")", &watch.members);
        if (made.outcome != json::SortedSetMember::Outcome::Walked) continue;
        const auto read = gw::usage_scan::usage_of_members(text, watch.members);
        if (read) {
            EXPECT_EQ(*read, full);
        }
        EXPECT_EQ(read, gw::usage_scan::scanned_usage(text));
        EXPECT_EQ(gw::usage_in_text(text, &watch.members), full);
        noted += watch.holders[0] && text[watch.holders[0]->value_begin] == '{';
    }
    EXPECT_GT(noted, 1500);
}

}  // namespace
