// Usage read by the scan equals usage read by a full parse, over whole answers and event
// payloads of the three formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "gateway/accounting/usage.hpp"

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
        if (auto scanned = gw::scanned_usage(text)) { EXPECT_EQ(*scanned, full); }
    }
}

// The scan reads the ordinary answers itself (no full parse needed).
TEST(UsageScan, ReadsOrdinaryAnswers) {
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(gw::scanned_usage(texts[i]).has_value()) << texts[i];
}

}  // namespace
