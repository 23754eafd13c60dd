// Random identifiers, hashes and Base64. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// n bytes from the OpenSSL CSPRNG. Throws std::runtime_error if it cannot deliver.
std::string RandomBytes(size_t n);
// Lowercase hex of n random bytes (2n characters).
std::string RandomHex(size_t n);
// A 32-hex-digit access token (128 random bits).
std::string NewToken();
// A random integer in [0, bound). bound must be > 0.
uint64_t RandomBelow(uint64_t bound);
// Version-4 UUID text: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string UuidV4();
// A version-4-shaped UUID text made from the MD5 of seed: the same seed gives the same id every
// time. Rows made from delivered input take such ids, built from that input, so that handling
// the same input again after a crash inserts nothing twice.
std::string UuidFromSeed(std::string_view seed);

std::string HexLower(std::string_view bytes);
std::string Md5Hex(std::string_view data);
// Lowercase hex of SHA-256 (64 characters).
std::string Sha256Hex(std::string_view data);
// Lowercase hex of HMAC-SHA256(key, data) (64 characters).
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// 32-bit FNV-1a.
uint32_t Fnv1a32(std::string_view data);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard padded Base64; CR and LF are skipped. nullopt on any other fault.
std::optional<std::string> Base64Decode(std::string_view text);

// Compares two texts in time independent of where they differ (length still leaks).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sys
