// Key pool records: reading rules, defaults and the written form, file and page view.

#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace vorn::routing {
namespace {

using core::json::Style;
using core::record::read_json;
using core::record::write_json;

TEST(RecordsKeyPool, ReadsWithDefaultsAndWritesEveryKey) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"{}", R"({"version":1,"pools":[]})"},
        {R"({"other":[1,{"x":null}]})", R"({"version":1,"pools":[]})"},
        {R"({"version":7,"pools":[]})", R"({"version":7,"pools":[]})"},
        {R"({"pools":[{"name":"n","providerId":"p"}]})",
         R"({"version":1,"pools":[{"id":"","name":"n","providerId":"p","selection":"roundRobin","keys":[]}]})"},
        {R"({"pools":[["i","n","p"]]})",
         R"({"version":1,"pools":[{"id":"i","name":"n","providerId":"p","selection":"roundRobin","keys":[]}]})"},
        {R"({"pools":[{"name":"n","providerId":"p","selection":{"leastUsed":null},"keys":[{"key":"k"}]}]})",
         R"({"version":1,"pools":[{"id":"","name":"n","providerId":"p","selection":"leastUsed","keys":[)"
         R"({"id":"","key":"k","enabled":true,"usage":{"requestCount":0,"totalTokens":0,"lastError":null},"quota":null}]}]})"},
        {R"({"pools":[{"name":"n","providerId":"p","keys":[{"key":"k","quota":{}},{"key":"k2","quota":null},)"
         R"({"key":"k3","usage":{"requestCount":18446744073709551615},"quota":{"tokenLimit":0}}]}]})",
         R"({"version":1,"pools":[{"id":"","name":"n","providerId":"p","selection":"roundRobin","keys":[)"
         R"({"id":"","key":"k","enabled":true,"usage":{"requestCount":0,"totalTokens":0,"lastError":null},)"
         R"("quota":{"requestLimit":null,"tokenLimit":null}},)"
         R"({"id":"","key":"k2","enabled":true,"usage":{"requestCount":0,"totalTokens":0,"lastError":null},"quota":null},)"
         R"({"id":"","key":"k3","enabled":true,"usage":{"requestCount":18446744073709551615,"totalTokens":0,)"
         R"("lastError":null},"quota":{"requestLimit":null,"tokenLimit":0}}]}]})"},
    };
    for (const auto& c : cases) {
        auto f = read_json<ApiKeyPoolsFile>(c.text);
        ASSERT_TRUE(f) << c.text << ": " << f.error().message;
        EXPECT_EQ(write_json(*f), c.written) << c.text;
    }
}

TEST(RecordsKeyPool, RejectsWithTheReadersMessage) {
    struct Case {
        const char* text;
        const char* message_start;
    } cases[] = {
        {R"({"pools":[{"providerId":"p"}]})", "missing field `name`"},
        {R"({"pools":[{"name":"n"}]})", "missing field `providerId`"},
        {R"({"pools":[{"name":"n","providerId":"p","keys":[{"id":"x"}]}]})", "missing field `key`"},
        {R"({"pools":[{"name":"n","providerId":"p","selection":"round_robin"}]})",
         "unknown variant `round_robin`, expected `roundRobin` or `leastUsed`"},
        {R"({"pools":[{"name":"n","providerId":"p","selection":"LeastUsed"}]})", "unknown variant `LeastUsed`"},
        {R"({"pools":[{"name":"n","providerId":"p","selection":{"roundRobin":1}}]})", "invalid type"},
        {R"({"pools":[{"name":"n","providerId":"p","keys":[{"key":"k","enabled":null}]}]})", "invalid type: null"},
        {R"({"pools":[{"name":"n","providerId":"p","keys":[{"key":"k","usage":{"requestCount":-1}}]}]})",
         "invalid value: integer `-1`"},
        {R"({"pools":[{"name":"n","providerId":"p","keys":[{"key":"k","usage":{"requestCount":1.5}}]}]})",
         "invalid type"},
        {R"({"pools":[["i"]]})", "invalid length 1, expected struct ApiKeyPool with 5 elements"},
        {R"({"pools":[["i","n","p","roundRobin",[],1]]})", "invalid length 6, expected fewer elements in array"},
        {R"({"pools":[{"name":"n","name":"n","providerId":"p"}]})", "duplicate field `name`"},
        {R"({"pools":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"pools":["x"]})", "invalid type: string \"x\", expected struct ApiKeyPool"},
        {R"({} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto f = read_json<ApiKeyPoolsFile>(c.text);
        ASSERT_FALSE(f) << c.text;
        EXPECT_TRUE(f.error().message.starts_with(c.message_start)) << c.text << " -> " << f.error().message;
        EXPECT_NE(f.error().message.find(" at line 1 column "), std::string::npos) << f.error().message;
    }
}

TEST(RecordsKeyPool, ViewShowsKeysOnlyMasked) {
    ApiKeyPool p{"id1", "team", "prov", KeySelection::LeastUsed,
                 {ApiKeyEntry{"k1", "sk-abcdefghijkl", true, {3, 4, "boom"}, KeyQuota{5, std::nullopt}},
                  ApiKeyEntry{"k2", "short", false, {}, std::nullopt}}};
    EXPECT_EQ(write_json(api_key_pool_view(p)),
              R"({"id":"id1","name":"team","providerId":"prov","selection":"leastUsed","keys":[)"
              R"({"id":"k1","key":"sk-a****ijkl","keyMasked":"sk-a****ijkl","enabled":true,)"
              R"("usage":{"requestCount":3,"totalTokens":4,"lastError":"boom"},"quota":{"requestLimit":5,"tokenLimit":null}},)"
              R"({"id":"k2","key":"********","keyMasked":"********","enabled":false,)"
              R"("usage":{"requestCount":0,"totalTokens":0,"lastError":null},"quota":null}]})");
    // A pool sent back from the page carries `keyMasked`, which is not read.
    auto back = read_json<ApiKeyPool>(write_json(api_key_pool_view(p)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->keys[0].key, "sk-a****ijkl");
}

TEST(RecordsKeyPool, PrettyFileForm) {
    ApiKeyPoolsFile f{1, {ApiKeyPool{"a", "n", "p", KeySelection::RoundRobin, {}}}};
    EXPECT_EQ(write_json(f, Style::Pretty),
              "{\n  \"version\": 1,\n  \"pools\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"n\",\n"
              "      \"providerId\": \"p\",\n      \"selection\": \"roundRobin\",\n      \"keys\": []\n    }\n  ]\n}");
}

}  // namespace
}  // namespace vorn::routing
