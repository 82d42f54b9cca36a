/*
 * Builds random values, digests, encodings and key comparison on OpenSSL. The random helpers all
 * draw through fill_random, which either fills the whole buffer or ends the program, so their
 * callers have no failure to handle. Raw bytes travel in std::string and may contain zero bytes;
 * to_hex and the base64 functions turn them into text.
 */
#include "core/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::core::crypto {

namespace {

// RAND_bytes takes an int length, so large requests go in chunks of at most 1 MiB; 2.5 MiB takes
// three calls. Zero bytes makes no call.
void fill_random(unsigned char* p, std::size_t n) {
    while (n > 0) {
        int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("vorn: the system random source failed\n", stderr);
            std::abort();
        }
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

// Two digits come from each byte, so an odd count rounds up and is cut: 5 digits draw 3 bytes,
// give 6 digits and drop the last.
std::string random_hex(std::size_t digits) {
    std::string bytes = random_bytes((digits + 1) / 2);
    std::string hex = to_hex(bytes);
    hex.resize(digits);
    return hex;
}

// Returns an empty string for an empty alphabet or one above 256 characters, which a single random
// byte could not index evenly.
std::string random_chars(std::size_t n, std::string_view alphabet) {
    std::string out;
    if (alphabet.empty() || alphabet.size() > 256) return out;
    out.reserve(n);
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - (256 % static_cast<unsigned>(alphabet.size()));
    while (out.size() < n) {
        // The 8 spare bytes make up for some rejections; the outer loop draws again if they were
        // not enough.
        std::string pool = random_bytes(n - out.size() + 8);
        for (char c : pool) {
            auto v = static_cast<unsigned char>(c);
            if (v >= limit) continue;
            out += alphabet[v % alphabet.size()];
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string random_letters(std::size_t n) {
    return random_chars(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // Sets the version: the high half of byte 6 becomes 4, so 0xFF turns into 0x4F.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // Sets the RFC variant bits to binary 10, so 0xFF turns into 0xBF and the fourth group starts
    // with 8, 9, a or b.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20);
}

Digest sha256(std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
    return d;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // char may be signed; without this cast a byte above 0x7F could give a negative index into
        // kHex.
        auto v = static_cast<unsigned char>(c);
        out += kHex[v >> 4];
        out += kHex[v & 0xF];
    }
    return out;
}

std::string to_hex(const Digest& d) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        // Still touch the bytes so the time does not depend on where they differ.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Packs three bytes into 24 bits and emits four 6-bit indexes, highest first: "Man" gives "TWFu".
// `alphabet` must hold 64 characters.
std::string base64_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the second padded with zero bits: "M" gives "TQ==", or
    // "TQ" without padding.
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
    return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// Without padding the length varies with the remainder: a 32-byte digest gives 43 characters here
// and 44 from base64.
std::string base64url(std::string_view bytes) {
    return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace vorn::core::crypto
