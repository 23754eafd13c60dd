/*
 * Produces random bytes, tokens and UUIDs from OpenSSL's generator, digests and HMAC through
 * OpenSSL, and also FNV-1a, Base64 and a constant-time compare. HexLower is the last step of every
 * hex result, and RandomBytes feeds RandomHex, NewToken, RandomBelow and UuidV4. No state is kept
 * between calls.
 */
#include "sys/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace sys {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // When n is zero the generator is skipped and the result is empty.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string HexLower(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xAF becomes "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexLower(RandomBytes(n)); }

std::string NewToken() { return RandomHex(16); }

uint64_t RandomBelow(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("RandomBelow: bound 0");
  // Rejection sampling keeps the result uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::string b = RandomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    if (v < limit) return v % bound;
  }
}

std::string UuidV4() {
  std::string b = RandomBytes(16);
  // The top nibble of byte 6 becomes 4, the version, which is hex digit 12 after the second dash.
  // The top bits of byte 8 become 10, the variant, so hex digit 16 is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = HexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure; for SHA-256 it writes 32 bytes and sets len to match.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

namespace {
std::string DigestHex(std::string_view data, const EVP_MD* type, const char* name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, type, nullptr) != 1)
    throw std::runtime_error(std::string(name) + " failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}
}  // namespace

std::string Md5Hex(std::string_view data) { return DigestHex(data, EVP_md5(), "md5"); }

std::string Sha256Hex(std::string_view data) { return DigestHex(data, EVP_sha256(), "sha256"); }

uint32_t Fnv1a32(std::string_view data) {
  // These are the 32-bit FNV offset basis and prime. Each byte is XORed in before the multiply,
  // which wraps mod 2^32.
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string Base64Encode(std::string_view bytes) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes. "f" (0x66) alone gives 0x660000,
    // which is indexes 25 and 32, so "Zg==".
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = p[i] << 16;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // CR and LF are dropped before the length check, so wrapped input decodes. Any other stray
  // character, a space included, fails the length or alphabet check.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    // Padding is accepted only in the final quantum, so "Zg==Zg==" fails.
    bool last = i + 4 == clean.size();
    int a = val(clean[i]), b = val(clean[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = clean[i + 2], c4 = clean[i + 3];
    if (c3 == '=') {
      // "xx==": only in the last quantum, and the unused bits must be zero (strict).
      if (!last || c4 != '=' || (b & 15)) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      continue;
    }
    int c = val(c3);
    if (c < 0) return std::nullopt;
    if (c4 == '=') {
      // Likewise the low two bits of the third character must be zero, so "Zm9=" fails.
      if (!last || (c & 3)) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      continue;
    }
    int d = val(c4);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    out.push_back(static_cast<char>(((c & 3) << 6) | d));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The empty case returns before CRYPTO_memcmp, whose time does not depend on where the bytes
  // differ.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string UuidFromSeed(std::string_view seed) {
  std::string h = Md5Hex(seed);  // 32 lower-case hex digits
  h[12] = '4';                                                   // version
  // Digit 12 is set to 4 as in UuidV4. Digit 16 keeps its low two bits under a 10 prefix, so an
  // 'f' there becomes 'b'.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];  // variant 10xx
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace sys
