// Model discovery against the fake upstream: the identifiers and their order, the refusals,
// and the warnings of each failure.

#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "core/http/explain.hpp"
#include "core/log/capture.hpp"
#include "core/runtime.hpp"
#include "gateway/services/model_discovery.hpp"
#include "routing/settings/base_url.hpp"
#include "support/fake_upstream.hpp"

namespace gw = vorn::gateway;
namespace vlog = vorn::core::log;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;

namespace {

struct Discovery : ::testing::Test {
    Discovery() : upstream(runtime) {
        runtime.start();
        client = std::make_unique<vorn::core::http::Client>(runtime);
    }
    ~Discovery() override {
        client.reset();
        upstream.stop();
        runtime.stop();
        runtime.join();
    }
    vorn::core::Result<std::vector<std::string>> list(std::string base, std::string key = "sk-list") {
        return runtime.block_on(gw::list_openai_models(*client, std::move(base), std::move(key)));
    }

    vorn::core::Runtime runtime{2};
    FakeUpstream upstream;
    std::unique_ptr<vorn::core::http::Client> client;
};

using Ids = std::vector<std::string>;

TEST_F(Discovery, IdentifiersSortedByteWise) {
    struct Case {
        std::string body;
        Ids ids;
    };
    const Case cases[] = {
        {R"({"data":[{"id":"b"},{"id":"a"},{"id":5},{"object":"model"},"c",{"id":null}]})", {"a", "b"}},
        {R"({"data":[{"id":"b"},{"id":"B"},{"id":"a"}]})", {"B", "a", "b"}},
        {R"({"data":[{"id":"x"},{"id":"x"}]})", {"x", "x"}},
        {R"({"object":"list","data":[{"id":"模型"},{"id":"gpt-4o"}]})", {"gpt-4o", "模型"}},
    };
    for (const auto& c : cases) {
        upstream.push(ScriptedResponse::json(200, c.body));
        auto r = list(upstream.origin() + "/v1/");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.ids) << c.body;
    }
    auto req = upstream.last_request().value();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/models");
    EXPECT_EQ(req.headers.get_or("authorization", ""), "Bearer sk-list");
    EXPECT_TRUE(req.body.empty());

    // Without a version segment the route gets one.
    upstream.push(ScriptedResponse::json(200, R"({"data":[{"id":"m"}]})"));
    ASSERT_TRUE(list(upstream.origin()).has_value());
    EXPECT_EQ(upstream.last_request()->path, "/v1/models");
}

TEST_F(Discovery, PlanEndpointIsRefusedWithoutARequest) {
    vlog::CaptureSink capture;
    std::string base = upstream.origin() + "/API/Plan/v3";
    auto r = list(base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, vorn::routing::settings::plan_endpoint_notice_text);
    EXPECT_EQ(upstream.request_count(), 0u);
    auto w = capture.find(vlog::Level::Warn, "model discovery unsupported on plan endpoint");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*w[0].field("base_url")), base);
}

TEST_F(Discovery, AnswersWithoutUsableIdentifiers) {
    const std::string bodies[] = {R"({"data":[]})", R"({"object":"list"})", R"({"data":{"id":"a"}})", R"([{"id":"a"}])"};
    for (const auto& body : bodies) {
        vlog::CaptureSink capture;
        upstream.push(ScriptedResponse::json(200, body));
        auto r = list(upstream.origin() + "/v1");
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().message, gw::no_models_message);
        auto w = capture.find(vlog::Level::Warn, "list_openai_models returned empty data");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(std::get<std::string>(*w[0].field("models_url")), upstream.origin() + "/v1/models");
    }
}

TEST_F(Discovery, FailuresOfTheRequest) {
    {
        vlog::CaptureSink capture;
        upstream.push(ScriptedResponse::text(200, "<html><body>login</body></html>"));
        auto r = list(upstream.origin() + "/v1");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with("解析模型列表失败: ")) << r.error().message;
        EXPECT_TRUE(capture.events().empty());
    }
    {
        vlog::CaptureSink capture;
        upstream.push(ScriptedResponse::json(401, R"({"error":"bad key"})"));
        auto r = list(upstream.origin() + "/v1");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, vorn::core::http::explain_upstream_status(401, R"({"error":"bad key"})"));
        auto w = capture.find(vlog::Level::Warn, "list_openai_models http error");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(std::get<std::int64_t>(*w[0].field("status")), 401);
        EXPECT_EQ(std::get<std::string>(*w[0].field("body")), R"({"error":"bad key"})");
    }
    {
        vlog::CaptureSink capture;
        auto r = list("http://127.0.0.1:9/v1");
        ASSERT_FALSE(r.has_value());
        auto w = capture.find(vlog::Level::Warn, "list_openai_models request failed");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(std::get<std::string>(*w[0].field("error")), r.error().message);
        EXPECT_EQ(std::get<std::string>(*w[0].field("models_url")), "http://127.0.0.1:9/v1/models");
    }
}

}  // namespace
