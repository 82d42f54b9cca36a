#include "gateway/messages_accounting.hpp"

namespace vorn::gateway {

// The key reports and the key-usage relay belong to the shared relays; until they are part of
// the build these are pass-throughs.
void note_key_used(const GatewayState&, const routing::ProviderConfig&, std::string_view) {}

void note_key_failure(const GatewayState&, const routing::ProviderConfig&, std::string_view) {}

core::http::Response account_answer(core::http::Response answer, const GatewayState&, const routing::ProviderConfig&,
                                    const std::optional<ClientIdentity>&) {
    return answer;
}

}  // namespace vorn::gateway
