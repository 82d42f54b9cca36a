#pragma once
// The native Responses way: coding-plan endpoints (and coding models) of the Volcengine Ark
// service take a Responses request on their own Responses API, so a request without tools is
// forwarded there almost unchanged (only `model` and the body-field rules) and a successful
// answer is relayed as it came.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"

namespace vorn::gateway {

// The base URL (trimmed, trailing "/" removed, lower-cased) names the Ark service (its domain,
// or "volcengine") and a coding or plan API: it contains "/api/coding", "/api/plan",
// "/coding/v3" or "/plan/v3", or ends in "/api/v3". Plain substring tests on the whole URL.
bool is_volcengine_coding_endpoint(std::string_view base_url);

// The lower-cased model name contains "ark-code".
bool is_ark_code_model(std::string_view model_name);

// The base URL trimmed, without trailing "/".
std::string normalize_native_base(std::string_view base_url);

// The body with `model` set (added or replaced) when it is a JSON object; an empty body counts
// as {}; any other JSON value is kept. Written compactly with sorted keys. A body that does not
// parse is the error.
core::Result<std::string> set_body_model(std::string_view body, std::string_view model);
// The same from a working body (the same bytes); a sorted one gets the member set in place of
// a parse.
core::Result<std::string> set_body_model(const WorkingBody& body, std::string_view model);

}  // namespace vorn::gateway
