/*
 * Computes the health proof as lowercase-or-uppercase-agnostic text only if both sides use this
 * same function.
 */
#include "gateway/server/health_proof.hpp"

#include "core/crypto/crypto.hpp"

namespace vorn::gateway {

std::string gateway_proof(std::string_view token, std::string_view nonce) {
    return core::crypto::to_hex(core::crypto::hmac_sha256(token, nonce));
}

}  // namespace vorn::gateway
