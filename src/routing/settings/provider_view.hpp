#pragma once
// The page's view of a provider: the stored entry with its key masked, and whether it is
// configured (the free channel is not while its routes point at placeholder origins).

#include "routing/records/provider.hpp"

namespace vorn::routing {

// The page's view of a provider. The key is shown only masked (in `api_key` and in
// `api_key_masked`): a page that sends the masked text back keeps the stored key.
ProviderView provider_view(const ProviderConfig& p);

}  // namespace vorn::routing
