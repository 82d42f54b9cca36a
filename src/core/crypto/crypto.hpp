#pragma once
// Random values, digests and constant-time comparison (OpenSSL underneath).
//
// The random helpers draw from RAND_bytes; if the system's random source fails the program
// stops (going on with predictable ids or keys would be worse).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::core::crypto {

std::string random_bytes(std::size_t n);
// `digits` lower-case hexadecimal digits.
std::string random_hex(std::size_t digits);
// `n` characters drawn uniformly from `alphabet` (ASCII letters by default).
std::string random_chars(std::size_t n, std::string_view alphabet);
std::string random_letters(std::size_t n);
// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string uuid_v4();

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);
std::string to_hex(const Digest& d);

// Base64 of RFC 4648: the standard alphabet with "=" padding, and the URL-safe alphabet
// ("-" and "_") without padding.
std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);
inline std::string base64(const Digest& d) { return base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }
inline std::string base64url(const Digest& d) {
    return base64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Compares without an early exit (lengths may differ: then false, still scanning).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorn::core::crypto
