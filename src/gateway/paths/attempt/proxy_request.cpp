#include "gateway/paths/attempt/proxy_request.hpp"

#include "gateway/paths/attempt/answers.hpp"

namespace vorn::gateway {

UsageAccountPtr answer_account(const ProxyRequest& request, const routing::ProviderConfig& candidate,
                               const CandidateList& list) {
    return answer_account(request.state, request.request_id, request.headers, request.identity, candidate, list,
                          request.timing);
}

}  // namespace vorn::gateway
