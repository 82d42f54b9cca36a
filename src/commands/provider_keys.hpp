#pragma once
// Keys typed into a provider form. The page shows stored keys masked; masked text sent back
// stands for the stored key of its provider, never for itself.

#include <string>
#include <string_view>

#include "commands/runtime.hpp"
#include "core/result.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::commands {

inline constexpr std::string_view masked_key_refusal = "API Key 是脱敏显示的文本，请填写完整的 API Key";

inline bool is_masked_key(std::string_view key) { return routing::is_masked_key_text(key); }

// The key a form's request to `destination` goes out with: the typed key (trimmed); for
// masked text, the stored key of the form's `provider_id` when `destination` is on that
// provider's stored address (same scheme, host and port). Masked text without a stored
// provider, or bound for another address, is refused with masked_key_refusal (nothing is sent).
core::Result<std::string> form_key(const AppRuntime& runtime, const routing::ListModelsInput& input,
                                   std::string_view destination);

}  // namespace vorn::commands
