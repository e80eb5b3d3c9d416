// Internal IDs from random UUIDs.
#include "inbound/create_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vozava::inbound {
namespace {

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  // Going on after a failure could format the zero-filled array and hand out the same ID again, so
  // the process ends here.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string Base32(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bits already written stay in the upper part of buffer, where the 0x1f mask hides them. At
    // most 4 bits wait here.
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // An MD5 digest has 128 bits: 25 whole characters and 3 bits over, shifted left by 2 for the
  // 26th. Six '=' then make 32.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

}  // namespace

std::string CreateID(size_t length) {
  const std::string uuid = NewUUID();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(uuid.data(), uuid.size(), digest, &digest_len, EVP_md5(), nullptr);
  // A length above 32 returns all 32 characters; one above 26 includes padding.
  return Base32(digest, digest_len).substr(0, length);
}

}  // namespace vozava::inbound
