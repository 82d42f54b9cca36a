// The usage account of an answer: the client label and the pool key it counts on are the ones
// made from the request and the candidate, whether the request presented a client key or not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/accounting/usage_account.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/server/state_fwd.hpp"

namespace gw = vorn::gateway;
using vorn::core::http::Headers;

TEST(AnswerAccount, LabelsAndKeyAreTheOnesOfTheRequestAndTheCandidate) {
    struct Case {
        std::string name;
        Headers headers;
        std::string api_key;  // the candidate's
    };
    const std::vector<Case> cases = {
        {"a client key, a user agent", {{"x-api-key", "ck-1"}, {"user-agent", "claude-cli/2.0 (external)"}}, "sk-up"},
        {"a client key, a named client", {{"authorization", "Bearer ck-1"}, {"x-vorn-client", " Me "}}, " sk-up "},
        {"a client key, an unreadable agent", {{"x-api-key", "ck-1"}, {"user-agent", "bad\x01" "agent"}}, "sk-up"},
        {"a client key, nothing else", {{"x-api-key", "ck-1"}}, ""},
        {"no client key", {{"x-api-key", "gw"}, {"user-agent", "codex/1.0"}}, "   "},
        {"no key at all", {{"user-agent", "curl/8"}}, "sk"},
    };
    const std::vector<std::string> client_keys{"ck-1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::routing::ProviderConfig candidate;
        candidate.id = "p1";
        candidate.name = "Provider One";
        candidate.api_key = c.api_key;
        std::shared_ptr<const gw::ClientIdentity> identity;
        if (auto id = gw::identify_client(c.headers, client_keys, gw::PeerInfo{true, true, "127.0.0.1"}))
            identity = std::make_shared<const gw::ClientIdentity>(std::move(*id));
        const auto account = gw::answer_account(gw::GatewayState{}, "rid-1", c.headers, identity, candidate,
                                                gw::CandidateList{}, gw::ProxyTiming{});
        const auto& in = account->inputs();
        const auto labels = gw::accounting_labels(c.headers, candidate);
        EXPECT_EQ(in.request_id, "rid-1");
        EXPECT_EQ(in.client_label, labels.client);
        EXPECT_EQ(in.channel_label, labels.provider);
        EXPECT_EQ(in.key, gw::upstream_key_identity(candidate));
        EXPECT_EQ(in.client, identity);
    }
}
