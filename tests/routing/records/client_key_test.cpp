// Client key records: reading rules, defaults, the written file form and the page view.

#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "routing/records/client_key_schema.hpp"

namespace vorn::routing {
namespace {

using core::record::read_json;
using core::record::write_json;

constexpr const char* zero_usage = R"({"requestCount":0,"totalTokens":0,"lastUsedAt":null,"lastError":null,"clients":[]})";

std::string bare_key(const std::string& key) {
    return R"({"id":"","name":"","key":")" + key +
           R"(","enabled":true,"primary":false,"quota":{"requestLimit":null,"tokenLimit":null},"usage":)" + zero_usage +
           "}";
}

TEST(RecordsClientKey, ReadsWithDefaultsAndWritesSevenKeys) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"{}", R"({"version":1,"keys":[]})"},
        {R"({"keys":[{"key":"k"}]})", R"({"version":1,"keys":[)" + bare_key("k") + "]}"},
        {R"({"keys":[{"key":"k","keyMasked":"********"}]})", R"({"version":1,"keys":[)" + bare_key("k") + "]}"},
        {R"({"keys":[["","","k"]]})", R"({"version":1,"keys":[)" + bare_key("k") + "]}"},
        {R"({"keys":[{"key":"k","quota":{"requestLimit":null}}]})", R"({"version":1,"keys":[)" + bare_key("k") + "]}"},
        {R"({"keys":[{"key":"k","quota":{"requestLimit":0},"usage":{"lastUsedAt":"t","clients":[{},["cli","127.0.0.1"]]}}]})",
         R"({"version":1,"keys":[{"id":"","name":"","key":"k","enabled":true,"primary":false,)"
         R"("quota":{"requestLimit":0,"tokenLimit":null},"usage":{"requestCount":0,"totalTokens":0,"lastUsedAt":"t",)"
         R"("lastError":null,"clients":[{"label":"","ip":"","requestCount":0,"totalTokens":0,"lastSeenAt":""},)"
         R"({"label":"cli","ip":"127.0.0.1","requestCount":0,"totalTokens":0,"lastSeenAt":""}]}}]})"},
        {R"({"keys":[{"key":"k","usage":{"clients":[{"port":8080}]}}]})",
         R"({"version":1,"keys":[{"id":"","name":"","key":"k","enabled":true,"primary":false,)"
         R"("quota":{"requestLimit":null,"tokenLimit":null},"usage":{"requestCount":0,"totalTokens":0,"lastUsedAt":null,)"
         R"("lastError":null,"clients":[{"label":"","ip":"","requestCount":0,"totalTokens":0,"lastSeenAt":""}]}}]})"},
    };
    for (const auto& c : cases) {
        auto f = read_json<ClientKeysFile>(c.text);
        ASSERT_TRUE(f) << c.text << ": " << f.error().message;
        EXPECT_EQ(write_json(*f), c.written) << c.text;
    }
}

TEST(RecordsClientKey, RejectsWholeFile) {
    struct Case {
        const char* text;
        const char* message_start;
    } cases[] = {
        {R"({"keys":[{"key":"a"},{"name":"b"}]})", "missing field `key`"},
        {R"({"keys":[["i","n"]]})", "invalid length 2, expected struct ClientKey with 7 elements"},
        {R"({"keys":[["i","n","k",true,false,{},{},1]]})", "invalid length 8, expected fewer elements in array"},
        {R"({"keys":[{"key":"k","quota":null}]})", "invalid type: null"},
        {R"({"keys":[{"key":"k","usage":{"clients":[{"lastSeenAt":null}]}}]})", "invalid type: null"},
        {R"({"keys":[{"key":"k","usage":{"clients":[{"label":null}]}}]})", "invalid type: null"},
        {R"({"keys":[{"key":"k","usage":{"clients":[{"requestCount":-1}]}}]})", "invalid value: integer `-1`"},
        {R"({"keys":[{"key":"k","usage":{"clients":[{"requestCount":1.5}]}}]})", "invalid type"},
        {R"({"keys":[{"key":"k","usage":{"clients":[["a","b",0,0,"",1]]}}]})", "invalid length 6"},
        {R"({"keys":[{"key":"k","key":"k"}]})", "duplicate field `key`"},
    };
    for (const auto& c : cases) {
        auto f = read_json<ClientKeysFile>(c.text);
        ASSERT_FALSE(f) << c.text;
        EXPECT_TRUE(f.error().message.starts_with(c.message_start)) << c.text << " -> " << f.error().message;
    }
}

TEST(RecordsClientKey, ViewCarriesKeyAndMaskedForm) {
    struct Case {
        std::string key, masked;
    } cases[] = {
        {"abcdefghi", "abcd****fghi"},
        {"0123456789", "0123****6789"},
        {"abcdefgh", "********"},
        {"", "********"},
        {"一二三四五六七八九十壹贰", "一二三四****九十壹贰"},
    };
    for (const auto& c : cases) {
        ClientKey k;
        k.id = "i";
        k.key = c.key;
        auto v = client_key_view(k);
        EXPECT_EQ(v.key, c.key);
        EXPECT_EQ(v.key_masked, c.masked) << c.key;
    }
    ClientKey k;
    k.id = "i";
    k.name = "n";
    k.key = "abcdefghi";
    k.primary = true;
    EXPECT_EQ(write_json(client_key_view(k)),
              R"({"id":"i","name":"n","key":"abcdefghi","keyMasked":"abcd****fghi","enabled":true,"primary":true,)"
              R"("quota":{"requestLimit":null,"tokenLimit":null},"usage":)" +
                  std::string(zero_usage) + "}");
}

}  // namespace
}  // namespace vorn::routing
