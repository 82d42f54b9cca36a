// Base URL adaptation, the URLs derived from a base and the vendor catalog.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/vendors.hpp"

using namespace vorn::routing;
using namespace vorn::routing::settings;

namespace {

TEST(BaseUrl, Normalisation) {
    struct Case {
        const char* raw;
        ProviderProtocol protocol;
        bool adapt;
        const char* expected;
    };
    const auto O = ProviderProtocol::OpenAi;
    const auto A = ProviderProtocol::Anthropic;
    const Case cases[] = {
        {"https://open.bigmodel.cn/api/paas/v4/v1/", O, true, "https://open.bigmodel.cn/api/paas/v4"},
        {"https://api.example.com", O, true, "https://api.example.com/v1"},
        {"https://api.example.com/v1", O, true, "https://api.example.com/v1"},
        {"https://api.example.com/v1//", O, true, "https://api.example.com/v1"},
        {"https://api.example.com", A, true, "https://api.example.com"},
        {"https://ark.cn-beijing.volces.com/api/coding/v3/v1", A, true, "https://ark.cn-beijing.volces.com/api/coding/v3"},
        {"https://x.com/api/v3/v1", O, true, "https://x.com/api/v3"},
        {"https://x.com/paas/x/v4/v1", O, true, "https://x.com/paas/x/v4"},
        {"https://x.com/q/v4/v1", O, true, "https://x.com/q/v4/v1"},
        {"https://ark.volces.com/v3/v1", O, true, "https://ark.volces.com/v3"},
        {"https://x.com/v3/v1", O, true, "https://x.com/v3/v1"},
        {"https://x.com/v2", O, true, "https://x.com/v2/v1"},
        {"https://x.com/anything/v1/v1///", O, false, "https://x.com/anything/v1/v1"},
        {"https://x.com", O, false, "https://x.com"},
        {"", O, true, "/v1"},
        {"/v1", O, true, "/v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.raw, c.protocol, c.adapt), c.expected) << c.raw;
}

TEST(BaseUrl, AdaptationEvents) {
    namespace log = vorn::core::log;
    struct Case {
        const char* raw;
        bool adapt;
        log::Level level;
        const char* message;
        const char* logged_raw;
        const char* normalized;  // nullptr: no such field
    };
    const Case cases[] = {
        {"https://x.com/v1/", false, log::Level::Info, "provider base_url kept as configured (auto_adapt disabled)",
         "https://x.com/v1", nullptr},
        {"https://x.com/", true, log::Level::Info, "provider base_url auto-adapted", "https://x.com",
         "https://x.com/v1"},
        {"https://x.com/v1", true, log::Level::Debug, "provider base_url unchanged after auto-adapt check",
         "https://x.com/v1", nullptr},
    };
    for (const auto& c : cases) {
        log::CaptureSink sink;
        normalize_base_url(c.raw, ProviderProtocol::OpenAi, c.adapt);
        auto events = sink.events();
        ASSERT_EQ(events.size(), 1u) << c.raw;
        EXPECT_EQ(events[0].level, c.level);
        EXPECT_EQ(events[0].target, "vorn_lib::model");
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_EQ(std::get<std::string>(*events[0].field("protocol")), "openai");
        EXPECT_EQ(std::get<std::string>(*events[0].field("raw")), c.logged_raw);
        if (c.normalized) EXPECT_EQ(std::get<std::string>(*events[0].field("normalized")), c.normalized);
        else EXPECT_EQ(events[0].field("normalized"), nullptr);
    }
}

TEST(BaseUrl, VersionSegmentAndModelList) {
    struct Case {
        const char* base;
        bool versioned;
        const char* models;
    };
    const Case cases[] = {
        {"https://ark.cn-beijing.volces.com/api/v3", true, "https://ark.cn-beijing.volces.com/api/v3/models"},
        {"https://x.com/api/foo/v3", true, "https://x.com/api/foo/v3/v1/models"},
        {"https://ark.volces.com/foo/v3/", true, "https://ark.volces.com/foo/v3/models"},
        {"https://x.com/v2", false, "https://x.com/v2/v1/models"},
        {"https://x.com/v1/", true, "https://x.com/v1/models"},
        {"https://x.com/api/paas/v4", true, "https://x.com/api/paas/v4/models"},
        {"https://x.com/api/coding/v3", true, "https://x.com/api/coding/v3/models"},
        {"https://x.com/v3", false, "https://x.com/v3/v1/models"},
        {"", false, "/v1/models"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_version_segment(c.base), c.versioned) << c.base;
        EXPECT_EQ(models_url(c.base), c.models) << c.base;
    }
}

TEST(BaseUrl, ChatCompletionsAndNotices) {
    struct Case {
        const char* base;
        const char* url;
    };
    const Case cases[] = {
        {"https://x.com/openai/", "https://x.com/openai/chat/completions"},
        {"https://x.com/v1", "https://x.com/v1/chat/completions"},
        {"https://x.com/api/gateway", "https://x.com/api/gateway/chat/completions"},
        {"https://x.com/v1/chat/completions/", "https://x.com/v1/chat/completions"},
        {"https://x.com", "https://x.com/v1/chat/completions"},
        {"ab", "ab/v1/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;

    EXPECT_EQ(plan_endpoint_notice("https://x.com/API/PLAN/v3x"), std::string(plan_endpoint_notice_text));
    EXPECT_TRUE(plan_endpoint_notice("https://x.com/plan/v3/"));
    EXPECT_FALSE(plan_endpoint_notice("https://x.com/plans/v3"));
}

TEST(BaseUrl, HostsAndLocalHosts) {
    EXPECT_EQ(url_host("https://h.example:8443/api/x"), "h.example:8443");
    EXPECT_EQ(url_host("https://h.example"), "h.example");
    EXPECT_EQ(url_host("h.example/x"), "h.example");
    struct Case {
        const char* host;
        bool local;
    };
    for (const Case& c : {Case{" LOCALHOST ", true}, Case{"127.0.0.2", false}, Case{"", true}, Case{"::1", true},
                          Case{"[::1]", true}, Case{"127.0.0.1", true}, Case{"example.com", false}})
        EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

TEST(Vendors, Catalog) {
    EXPECT_EQ(vendor_catalog().size(), 12u);
    EXPECT_EQ(vendor_by_id("Zhipu"), nullptr);
    const VendorInfo* zhipu = vendor_by_id("zhipu");
    ASSERT_NE(zhipu, nullptr);
    EXPECT_TRUE(zhipu->openai_base_url.ends_with("/api/paas/v4"));
    EXPECT_TRUE(zhipu->anthropic_base_url->ends_with("/api/anthropic"));
    const VendorInfo* volc = vendor_by_id("volcengine");
    EXPECT_NE(volc->openai_base_url.find(volcengine_domain), std::string_view::npos);
    EXPECT_TRUE(vendor_by_id("baichuan")->model_list_unavailable);
    EXPECT_TRUE(vendor_by_id("tencent")->model_list_unavailable);
    EXPECT_FALSE(vendor_by_id("stepfun")->anthropic_base_url);
    for (const auto& v : vendor_catalog()) {
        EXPECT_TRUE(v.openai_base_url.starts_with("https://")) << v.id;
        // Every vendor's OpenAI base already carries its version segment.
        EXPECT_EQ(adapt_base_url(v.openai_base_url, ProviderProtocol::OpenAi), v.openai_base_url) << v.id;
    }
}

}  // namespace
