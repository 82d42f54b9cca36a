// Choosing where a request goes, end to end: a strategy box named as the model, and the free
// route with its family of free models.

#include <gtest/gtest.h>

#include <cstdlib>

#include "gateway/support/openai_support.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/strategy/member_health.hpp"
#include "routing/records/strategy_box.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;
using namespace std::chrono_literals;
using vorn::test::FakeUpstream;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;

namespace {

constexpr std::string_view box_model = "team-model";

// The two inbound paths that reach chat-completions providers, with a request for `model`.
struct InboundForm {
    std::string path;
    std::string body;
};
std::vector<InboundForm> inbound_forms(std::string_view model) {
    const std::string m(model);
    return {{"/v1/chat/completions", R"({"model":")" + m + R"(","messages":[{"role":"user","content":"q"}]})"},
            {"/v1/responses", R"({"model":")" + m + R"(","input":"q"})"}};
}

// Providers "pa" and "pb" on their own paths of the fake upstream (so scripts can tell them
// apart) beside the active "p1".
void two_providers(OpenAiGateway& self, routing::AppConfig& c) {
    c.providers.push_back(self.provider("pa", "a-default", "/a/v1"));
    c.providers.push_back(self.provider("pb", "b-default", "/b/v1"));
}

// One box over pa and pb with the given mode, and a disabled one.
void add_boxes(OpenAiGateway& gw, routing::StrategyMode mode, std::optional<std::uint64_t> cooldown_ms = std::nullopt) {
    routing::StrategyBox box;
    box.id = "box-1";
    box.name = "Team";
    box.public_model_id = std::string(box_model);
    box.mode = mode;
    box.cooldown_ms = cooldown_ms;
    box.members = {routing::StrategyMember{"pa", "a-model", 1, 2}, routing::StrategyMember{"pb", "b-model", 1, 1}};
    routing::StrategyBox off = box;
    off.id = "box-off";
    off.public_model_id = "hidden-model";
    off.enabled = false;
    gw::replace_strategy_boxes(gw.g.state, {box, off});
}

std::vector<std::string> paths_seen(const FakeUpstream& up, std::size_t from = 0) {
    std::vector<std::string> out;
    auto all = up.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
}

routing::MemberHealth health_of(const OpenAiGateway& gw, std::string_view provider, std::string_view model) {
    auto strategy = gw.g.state->upstream.strategy.read();
    return routing::member_health(strategy.health, routing::member_health_key("box-1", provider, model));
}

const std::string a_path = "/a/v1/chat/completions";
const std::string b_path = "/b/v1/chat/completions";

TEST(E2eBox, PriorityOrderAndFailoverWithinOneRequest) {
    for (const auto& form : inbound_forms(box_model)) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw(two_providers);
        add_boxes(gw, routing::StrategyMode::Priority);
        // pb has the lower priority number, so it comes first; it fails and pa answers.
        gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"busy"})").for_path(b_path));
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("a-model", "from a")).for_path(a_path));

        auto a = gw.post(form.path, form.body);
        EXPECT_NE(a.body.find("from a"), std::string::npos) << a.body;
        EXPECT_EQ(vorn::test::json_of(a.body).find("model")->as_string(), box_model);
        EXPECT_EQ(paths_seen(gw.g.upstream), (std::vector<std::string>{b_path, a_path}));
        auto sent = gw.g.upstream.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(vorn::test::json_of(sent.at(0).body).find("model")->as_string(), "b-model");
        EXPECT_EQ(vorn::test::json_of(sent.at(1).body).find("model")->as_string(), "a-model");

        auto failed = health_of(gw, "pb", "b-model");
        EXPECT_EQ(failed.consecutive_failures, 1u);
        EXPECT_TRUE(failed.last_error.has_value());
        EXPECT_FALSE(failed.cooldown_end.has_value()) << "a box without cooldownMs starts none";
        auto served = health_of(gw, "pa", "a-model");
        EXPECT_EQ(served.consecutive_failures, 0u);
        EXPECT_TRUE(served.latency_ms.has_value());
        EXPECT_FALSE(served.last_error.has_value());
        // The outcome names the member that answered, at position 1 (a fail-over).
        auto last = gw.g.state->records.last_proxy.read();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->provider_id, "pa");
        EXPECT_TRUE(last->failover);
    }
}

TEST(E2eBox, RoundRobinTurnsOverRequests) {
    for (const auto& form : inbound_forms(box_model)) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw(two_providers);
        add_boxes(gw, routing::StrategyMode::RoundRobin);
        gw.g.upstream.push(
            ScriptedResponse::json(200, vorn::test::chat_json("a-model", "from a")).for_path(a_path).repeating());
        gw.g.upstream.push(
            ScriptedResponse::json(200, vorn::test::chat_json("b-model", "from b")).for_path(b_path).repeating());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gw.post(form.path, form.body).status, 200);
        // The first turn of a box is 1: it starts at the second member.
        EXPECT_EQ(paths_seen(gw.g.upstream), (std::vector<std::string>{b_path, a_path, b_path}));
    }
}

TEST(E2eBox, CoolingMemberIsSkippedByTheNextRequest) {
    for (const auto& form : inbound_forms(box_model)) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw(two_providers);
        add_boxes(gw, routing::StrategyMode::SpeedThreshold, 60'000);
        gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"busy"})").for_path(a_path).repeating());
        gw.g.upstream.push(
            ScriptedResponse::json(200, vorn::test::chat_json("b-model", "from b")).for_path(b_path).repeating());

        // No health yet: list order, pa fails, pb answers.
        auto first = gw.post(form.path, form.body);
        EXPECT_NE(first.body.find("from b"), std::string::npos) << first.body;
        EXPECT_EQ(paths_seen(gw.g.upstream), (std::vector<std::string>{a_path, b_path}));
        auto cooling = health_of(gw, "pa", "a-model");
        EXPECT_EQ(cooling.consecutive_failures, 1u);
        ASSERT_TRUE(cooling.cooldown_end.has_value());
        EXPECT_EQ(*cooling.cooldown_end, gw.clock.steady_now() + 60s);

        // pa cools down: pb is asked first and answers, pa is not called.
        auto second = gw.post(form.path, form.body);
        EXPECT_NE(second.body.find("from b"), std::string::npos) << second.body;
        EXPECT_EQ(paths_seen(gw.g.upstream, 2), (std::vector<std::string>{b_path}));
    }
}

TEST(E2eBox, ModelsListsEnabledBoxes) {
    OpenAiGateway gw(two_providers);
    add_boxes(gw, routing::StrategyMode::Priority);
    auto a = gw.g.send("GET", "/v1/models");
    ASSERT_EQ(a.status, 200);
    auto v = vorn::test::json_of(a.body);
    bool box_listed = false;
    bool hidden_listed = false;
    for (const auto& m : v.find("data")->as_array()) {
        if (m.find("id")->as_string() == box_model) {
            box_listed = true;
            EXPECT_EQ(m.find("owned_by")->as_string(), "strategy");
        }
        if (m.find("id")->as_string() == "hidden-model") hidden_listed = true;
    }
    EXPECT_TRUE(box_listed) << a.body;
    EXPECT_FALSE(hidden_listed) << a.body;
}

// ---- the free route ----

// Points the free gateways at loopback for one test: gateway 3 on a host of its own, the
// others on the fixture's upstream.
class FreeOrigins {
public:
    explicit FreeOrigins(std::string origins) {
        if (const char* old = std::getenv("VORN_FREE_ROUTE_ORIGINS")) saved_ = old;
        ::setenv("VORN_FREE_ROUTE_ORIGINS", origins.c_str(), 1);
    }
    ~FreeOrigins() {
        if (saved_) ::setenv("VORN_FREE_ROUTE_ORIGINS", saved_->c_str(), 1);
        else ::unsetenv("VORN_FREE_ROUTE_ORIGINS");
    }

private:
    std::optional<std::string> saved_;
};

TEST(E2eFreeRoute, RequestedFreeRouteWalksItsFamilyAndOnlyGatewayThreeGetsThePlaceholderKey) {
    for (const auto& form : inbound_forms("orvel")) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw([](OpenAiGateway&, routing::AppConfig& c) {
            routing::ProviderConfig free = routing::settings::builtin_free_channel();
            c.providers = {free};
            c.active_provider_id = free.id;
            c.failover_enabled = true;
            c.upstream_retry_budget_ms = 0;
        });
        FakeUpstream third(gw.g.runtime);
        third.stop();
        third.start("127.0.0.3", 0);
        const std::string main = gw.g.upstream.origin();
        FreeOrigins env(main + "," + main + "," + third.origin() + "," + main + "," + main);

        // Gateways 1 and 2 are busy; gateway 3 answers.
        gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"busy"})").repeating());
        third.push(ScriptedResponse::json(200, vorn::test::chat_json("default", "free answer")));

        auto a = gw.post(form.path, form.body, {{"authorization", "Bearer mint-proxy-tok"}});
        EXPECT_NE(a.body.find("free answer"), std::string::npos) << a.body;
        EXPECT_EQ(vorn::test::json_of(a.body).find("model")->as_string(), "orvel");

        // The attempt list: the normalised route (row 1) and the other rows in table order, up
        // to gateway 3's row, which answered.
        auto rows = routing::settings::free_routes();
        auto busy = gw.g.upstream.requests();
        ASSERT_EQ(busy.size(), 7u);
        for (std::size_t i = 0; i < busy.size(); ++i) {
            EXPECT_EQ(vorn::test::json_of(busy[i].body).find("model")->as_string(), rows[i].model) << i;
            EXPECT_EQ(gw.g.upstream.url(busy[i].target).rfind(rows[i].base_url, 0), 0u) << busy[i].target;
            EXPECT_FALSE(busy[i].headers.get("authorization").has_value())
                << i << ": " << busy[i].headers.get_or("authorization", "");
        }
        ASSERT_EQ(third.request_count(), 1u);
        auto keyed = third.last_request().value();
        EXPECT_EQ(vorn::test::json_of(keyed.body).find("model")->as_string(), "default");
        EXPECT_EQ(keyed.headers.get_or("authorization", ""), "Bearer noauth");
        third.stop();
    }
}

}  // namespace
