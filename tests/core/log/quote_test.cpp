// A log line's texts are quoted by a quick path for texts without a byte to escape; every text
// must come out as the JSON writer's literal, whatever its length or where its special bytes sit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/write.hpp"
#include "core/log/quote.hpp"

namespace json = vorn::core::json;
namespace log_detail = vorn::core::log::detail;

namespace {

std::string writer_literal(std::string_view s) {
    std::string out(json::quoted_size_bound(s.size()), '\0');
    out.resize(static_cast<std::size_t>(json::write_quoted(out.data(), s) - out.data()));
    return out;
}

// The text written from the middle of a larger buffer, so that bytes around it are no help.
std::string log_literal(std::string_view s) {
    std::string source = "\"\\\x01" + std::string(s) + "\"\\\x01";
    const std::string_view text(source.data() + 3, s.size());
    std::string out(json::quoted_size_bound(s.size()) + 8, '#');
    char* end = log_detail::write_quoted_text(out.data() + 4, text);
    EXPECT_LE(static_cast<std::size_t>(end - out.data()), 4 + json::quoted_size_bound(s.size()));
    return out.substr(4, static_cast<std::size_t>(end - out.data()) - 4);
}

}  // namespace

TEST(LogQuote, TableOfTextsComeOutAsTheWriterWritesThem) {
    const std::vector<std::string> texts = {
        "",
        "a",
        "inbound openai-compatible request",
        "vorn_lib::gateway",
        "req-0123456789abcdef",  // exactly twenty
        "0123456789abcdef",      // exactly one block
        "0123456789abcde",       // one short of a block
        "0123456789abcdef0",     // one over a block
        "say \"hi\"",
        "back\\slash",
        "tab\there",
        "line\nbreak\r\n",
        std::string("nul\0byte", 8),
        "\x1f unit separator",
        "\x7f delete stays",
        "网关已启动",
        "同一次请求内重复的上游失败 \"quoted\"",
        "emoji \xF0\x9F\x98\x80 and more text to pass one block",
        "invalid \xC3 utf-8 \xFF bytes",
        std::string(31, 'x') + "\"",
        std::string(32, 'x') + "\\",
        std::string(47, 'y') + "\n" + std::string(5, 'z'),
        std::string(4096, 'p'),
    };
    for (const auto& t : texts) EXPECT_EQ(log_literal(t), writer_literal(t)) << "text: " << t;
}

TEST(LogQuote, GeneratedTextsComeOutAsTheWriterWritesThem) {
    std::mt19937 rng(7607);
    // Mostly plain bytes, some UTF-8 and now and then one to escape, at every length up to 70.
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789-_:/.= ";
    const std::vector<std::string> rare = {"\"", "\\", "\n", "\t", std::string(1, '\0'), "\x1b", "\xE4\xB8\xAD", "\x80"};
    for (int round = 0; round < 20000; ++round) {
        const std::size_t size = rng() % 71;
        const bool escapes = rng() % 3 == 0;
        std::string s;
        while (s.size() < size) {
            if (escapes && rng() % 12 == 0) s += rare[rng() % rare.size()];
            else s += plain[rng() % plain.size()];
        }
        ASSERT_EQ(log_literal(s), writer_literal(s)) << "round " << round;
    }
}
