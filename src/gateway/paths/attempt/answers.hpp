#pragma once
// The answers a proxy path builds besides its conversions: a notice as the answer, the usage
// account of an answer, and an upstream answer passed through unchanged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// Named here only; their headers are gateway/paths/request_decision.hpp,
// gateway/server/access.hpp and gateway/accounting/usage_account.hpp.
struct CandidateList;
struct ClientIdentity;
class UsageAccount;
using UsageAccountPtr = std::shared_ptr<UsageAccount>;

// A notice as the path's answer (status, content type and `cache-control` of the notice).
ProxyAnswer notice_answer(NoticeReply notice);

// The usage account of an answer from `candidate`: the request's client label and the
// candidate's name, its pool key, the client key that asked. An answer that breaks off after
// it was committed also counts as a failure of a strategy-box member. `identity`, when given, was
// matched on these `inbound` headers (its label is the request's client label).
UsageAccountPtr answer_account(const GatewayState& state, std::string_view request_id,
                               const core::http::Headers& inbound, const std::shared_ptr<const ClientIdentity>& identity,
                               const routing::ProviderConfig& candidate, const CandidateList& list,
                               const ProxyTiming& timing);

// An upstream answer passed on unchanged: its status, its headers except `content-length`, its
// body (`whole` when it was read already, else as it comes) with the usage read on the way.
ProxyAnswer passthrough_answer(core::http::ResponseStream upstream, UsageAccountPtr account,
                               std::optional<std::string> whole = std::nullopt);

}  // namespace vorn::gateway
