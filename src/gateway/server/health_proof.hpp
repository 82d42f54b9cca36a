#pragma once
// The health route's proof that the gateway answering is the one that holds the folder's lock:
// a probe sends a fresh nonce in `proof_request_header`; the gateway answers the hexadecimal
// HMAC-SHA256 of it under its start's token in `proof_answer_header`. Only a program that knows
// the token (the gateway, or one that can read the owner-only lock file) can give it, and the
// token itself never leaves the process. The server answers it; the health probes ask for it.

#include <string>
#include <string_view>

namespace vorn::gateway {

inline constexpr std::string_view proof_request_header = "x-vorn-probe";
inline constexpr std::string_view proof_answer_header = "x-vorn-proof";
std::string gateway_proof(std::string_view token, std::string_view nonce);

}  // namespace vorn::gateway
