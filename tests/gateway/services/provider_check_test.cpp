// The provider test on the gateway state: the report and status it gives, the warning of a
// failed probe, and that it writes nothing (config.toml stays byte-identical).

#include <gtest/gtest.h>

#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "core/record/record.hpp"
#include "gateway/services/provider_check_schema.hpp"
#include "routing/settings/config_file.hpp"
#include "support/gateway_fixture.hpp"

namespace gw = vorn::gateway;
namespace vlog = vorn::core::log;
using vorn::routing::ProviderStatus;
using vorn::test::GatewayFixture;
using vorn::test::ScriptedResponse;

namespace {

// A gateway whose settings (file and memory) hold one provider at the fake upstream.
struct ProviderGateway {
    ProviderGateway() {
        auto cfg = *gw::current_settings(g.state);
        auto p = g.upstream_provider("up1", "model-x");
        p.name = "上游一";
        cfg.providers.insert(cfg.providers.begin(), p);
        EXPECT_TRUE(vorn::routing::settings::save_config(vorn::core::os::config_paths_in(g.home.config_dir()), cfg)
                        .has_value());
        gw::apply_settings(g.state, cfg);
    }
    std::string config_bytes() const { return vorn::core::fs::read_file(g.config_file).value(); }
    vorn::core::Result<gw::ProviderTestRun> run(std::string id) {
        return g.runtime.block_on(gw::run_provider_test(g.state, std::move(id)));
    }
    GatewayFixture g;
};

TEST(RunProviderTest, FailingUpstreamIsUnavailableAndNothingIsWritten) {
    ProviderGateway p;
    const std::string before = p.config_bytes();
    vlog::CaptureSink capture;
    p.g.upstream.push(ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    auto r = p.run("up1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->result.status, ProviderStatus::Unavailable);
    EXPECT_FALSE(r->result.report.ok);
    ASSERT_TRUE(r->result.report.error.has_value());
    EXPECT_EQ(r->provider.id, "up1");
    auto w = capture.find(vlog::Level::Warn, "provider test failed");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].target, "vorn_lib::gateway");
    EXPECT_EQ(std::get<std::string>(*w[0].field("provider")), "上游一");
    EXPECT_EQ(std::get<std::string>(*w[0].field("error")), *r->result.report.error);

    EXPECT_EQ(p.config_bytes(), before);
    EXPECT_EQ(gw::current_settings(p.g.state)->providers.front().status, ProviderStatus::Unknown);
    EXPECT_EQ(p.g.upstream.request_count(), 1u);
}

TEST(RunProviderTest, AnsweringUpstreamIsAvailableWithoutWarning) {
    ProviderGateway p;
    vlog::CaptureSink capture;
    p.g.upstream.push(ScriptedResponse::json(
        200, R"({"choices":[{"message":{"role":"assistant","content":"我在"}}],"usage":{"completion_tokens":2}})"));
    auto r = p.run("up1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result.status, ProviderStatus::Available);
    EXPECT_TRUE(r->result.report.ok);
    EXPECT_TRUE(capture.find(vlog::Level::Warn, "provider test failed").empty());
    EXPECT_EQ(p.g.upstream.last_request()->path, "/v1/chat/completions");

    // The result's form: exactly "report" and "status".
    auto v = vorn::core::record::to_value(r->result);
    ASSERT_EQ(v.as_object().size(), 2u);
    EXPECT_EQ(v.as_object()[0].key, "report");
    EXPECT_EQ(v.as_object()[1].key, "status");
    EXPECT_EQ(v.find("status")->as_string(), "Available");
}

TEST(RunProviderTest, UnknownIdSendsNothing) {
    ProviderGateway p;
    auto r = p.run("UP1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "模型配置不存在");
    EXPECT_EQ(p.g.upstream.request_count(), 0u);
}

}  // namespace
