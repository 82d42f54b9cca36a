#pragma once
// What the inbound handlers read from an accepted request's body before handing it to a
// proxy path.

#include <string_view>

namespace vorn::gateway {

// True when the body is a JSON object whose `stream` member is the boolean true.
bool request_wants_stream(std::string_view body);

}  // namespace vorn::gateway
