#include <gtest/gtest.h>

#include "routing/urls/url_join.hpp"

namespace routing = vorn::routing;

namespace {

TEST(UpstreamUrl, JoinCases) {
    struct Case {
        const char* base;
        const char* path;
        const char* query;
        const char* want;
    };
    const Case cases[] = {
        {"https://api.example.test/v1/", "/v1/chat/completions", "", "https://api.example.test/v1/chat/completions"},
        {"https://api.example.test", "/v1/chat/completions", "", "https://api.example.test/v1/chat/completions"},
        {"https://api.example.test/", "v1/chat/completions", "?x=1", "https://api.example.test/v1/chat/completions?x=1"},
        {"https://open.example.test/api/paas/v4", "v1/chat/completions", "",
         "https://open.example.test/api/paas/v4/chat/completions"},
        {"https://x.example.test/api/coding/v3", "v1/responses", "", "https://x.example.test/api/coding/v3/responses"},
        {"https://x.example.test/coding/v3//", "//v1//responses", "", "https://x.example.test/coding/v3/responses"},
        {"https://x.example.test/v4", "v1", "", "https://x.example.test/v4/v1"},
        {"https://ark.cn-beijing.volces.com/v3", "v1/chat/completions", "",
         "https://ark.cn-beijing.volces.com/v3/chat/completions"},
        {"https://x.example.test/foo/v3", "v1/chat/completions", "", "https://x.example.test/foo/v3/v1/chat/completions"},
        {"https://x.example.test/api/foo/v3", "v1/chat/completions", "", "https://x.example.test/api/foo/v3/chat/completions"},
        {"https://x.example.test/v2", "v1/models", "", "https://x.example.test/v2/v1/models"},
        {"", "v1/chat/completions", "", "/v1/chat/completions"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routing::join_upstream_url(c.base, c.path, c.query), c.want) << c.base << " + " << c.path;
}

}  // namespace
