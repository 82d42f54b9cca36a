// The provider test command: the outcome recorded in both configuration copies and saved to
// config.toml; a provider deleted during its probe changes nothing; unknown ids send nothing.

#include <gtest/gtest.h>

#include "commands/provider_status.hpp"
#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "routing/settings/config_file.hpp"
#include "runtime_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace cmd = vorn::commands;
namespace gw = vorn::gateway;
using vorn::core::time::ManualClock;
using vorn::routing::AppConfig;
using vorn::routing::ProviderConfig;
using vorn::routing::ProviderStatus;
using vorn::test::ScriptedResponse;

namespace {

// The base URL points at the fake server, so a probe of this entry gets whatever response the test
// has scripted. The id "up1" is the key that the lookups and the delete below match on.
ProviderConfig upstream_provider(const vorn::test::FakeUpstream& up) {
    ProviderConfig p;
    p.id = "up1";
    p.name = "上游一";
    p.provider = "test";
    p.base_url = up.origin() + "/v1";
    p.api_key = "sk-upstream-1";
    p.model_name = "model-x";
    p.enabled = true;
    return p;
}

// Returns a reference into cfg, so the config must outlive the result. A missing entry throws,
// which fails the running test instead of letting it compare against a default.
const ProviderConfig& entry(const AppConfig& cfg) {
    for (const auto& p : cfg.providers)
        if (p.id == "up1") return p;
    throw std::runtime_error("no entry up1");
}

struct ProviderRuntime {
    // The callback reads up.origin() while f is being built, so up must be declared before f:
    // members are constructed in declaration order, whatever an initializer list says.
    ProviderRuntime() : f([this](AppConfig& c) { c.providers.insert(c.providers.begin(), upstream_provider(up)); }) {}
    // Parses the file again on each call, so it shows what was really saved and not what is in
    // memory.
    AppConfig file_config() const { return vorn::routing::settings::load_config(f.app.config_file).value().config; }

    vorn::test::FakeUpstream up;
    vorn::test::RuntimeFixture f;
    ManualClock clock;
};

TEST(TestProviderCommand, FailureIsRecordedAndSaved) {
    ProviderRuntime p;
    p.up.push(ScriptedResponse::json(500, R"({"error":{"message":"upstream broke"}})"));
    // An upstream 500 still gives a result with a value: the failed probe is reported through
    // status and report.error, not as a command error.
    auto r = p.f.runtime.block_on(cmd::test_provider(p.f.app, "up1", p.clock));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, ProviderStatus::Unavailable);
    ASSERT_TRUE(r->report.error.has_value());

    // The braces copy all three configs into a list that lives for the whole loop, so the
    // reference from entry stays valid in the body.
    for (const AppConfig& cfg : {p.file_config(), p.f.app.config_copy(), *gw::current_settings(p.f.app.gateway)}) {
        const auto& e = entry(cfg);
        EXPECT_EQ(e.status, ProviderStatus::Unavailable);
        EXPECT_EQ(e.last_error, r->report.error);
        // Exact equality works because the test never advances the manual clock.
        EXPECT_EQ(e.last_checked_at, p.clock.now());
    }
    // Checks the raw text too, since a load after a save would not reveal a change in how the keys
    // are spelled on disk.
    auto text = vorn::core::fs::read_file(p.f.app.config_file).value();
    EXPECT_NE(text.find("status = \"Unavailable\""), std::string::npos) << text;
    EXPECT_NE(text.find("last_error = "), std::string::npos);
}

TEST(TestProviderCommand, SuccessClearsTheLastError) {
    ProviderRuntime p;
    // The failing probe comes first so that there is an error to clear; without it the last check
    // would pass trivially.
    p.up.push(ScriptedResponse::json(500, "{}"));
    ASSERT_TRUE(p.f.runtime.block_on(cmd::test_provider(p.f.app, "up1", p.clock)).has_value());
    p.up.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"在"}}]})"));
    auto r = p.f.runtime.block_on(cmd::test_provider(p.f.app, "up1", p.clock));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, ProviderStatus::Available);
    // Kept in a named variable because entry returns a reference, which would dangle if taken from
    // a temporary.
    AppConfig saved = p.file_config();
    const auto& e = entry(saved);
    EXPECT_EQ(e.status, ProviderStatus::Available);
    EXPECT_FALSE(e.last_error.has_value());
}

TEST(TestProviderCommand, ProviderDeletedDuringItsProbeChangesNothing) {
    ProviderRuntime p;
    // Runs when the probe's request reaches the fake server, so the provider disappears after the
    // command has started but before it has its answer.
    p.up.on_request([&](const vorn::test::RecordedRequest&) {
        auto drop = [](AppConfig& c) { std::erase_if(c.providers, [](const ProviderConfig& x) { return x.id == "up1"; }); };
        // Deleted as the delete command does it: saved, then taken in.
        ASSERT_TRUE(p.f.runtime.block_on(cmd::update_settings(p.f.app, drop)).has_value());
        // Edits a copy of the gateway's settings and stores it back, so both configurations lose
        // the entry.
        auto g = *gw::current_settings(p.f.app.gateway);
        drop(g);
        p.f.app.gateway->settings.current.store(g);
    });
    p.up.push(ScriptedResponse::json(500, "{}"));
    auto r = p.f.runtime.block_on(cmd::test_provider(p.f.app, "up1", p.clock));
    ASSERT_TRUE(r.has_value());
    // The caller still gets the probe's outcome, though there is no entry left to record it in.
    EXPECT_EQ(r->status, ProviderStatus::Unavailable);
    // Saving a config copied before the probe would bring up1 back here.
    for (const auto& x : p.file_config().providers) EXPECT_NE(x.id, "up1");
}

TEST(TestProviderCommand, UnknownIdIsRefused) {
    ProviderRuntime p;
    // The whole text is kept so that any change to the file's contents shows up.
    auto before = vorn::core::fs::read_file(p.f.app.config_file).value();
    auto r = p.f.runtime.block_on(cmd::test_provider(p.f.app, "nope", p.clock));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "模型配置不存在");
    EXPECT_EQ(p.up.request_count(), 0u);
    EXPECT_EQ(vorn::core::fs::read_file(p.f.app.config_file).value(), before);
}

}  // namespace
