#pragma once
// What a browser on another machine is shown of this machine's own keys: the gateway key and
// the client-key values are masked in every command answer, as provider keys always are.
// A browser on this machine sees the answers as they are.

#include <string>
#include <vector>

#include "commands/runtime.hpp"
#include "core/json/value.hpp"

namespace vorn::webui {

// The gateway key and every client-key value (trimmed, none blank, each once), longest first.
std::vector<std::string> gateway_secrets(const commands::AppRuntime& runtime);
// Both lists as one, in the same order.
std::vector<std::string> merge_secrets(std::vector<std::string> a, const std::vector<std::string>& b);

// Every string of `value` (member names included) with each occurrence of a secret replaced by
// its masked form, the longer secrets first.
void mask_secrets(core::json::Value& value, const std::vector<std::string>& secrets);
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace vorn::webui
