// Test content for the stores: seeded random bytes, a reader that hands them
// out in pieces, and the MD5 digest the stores print for what they stored.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace tovane::testing_support {

// `n` bytes, the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() >> 7);
  return s;
}

// A reader over `data` that hands out at most `step` bytes per call and ends
// early after `stop_after` bytes.
inline ByteReader ChunkedReader(std::string data, std::size_t step, std::size_t stop_after = SIZE_MAX) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step, stop_after](char* buf, std::size_t len) -> Result<std::size_t> {
    auto& [content, off] = *state;
    const std::size_t end = std::min(content.size(), stop_after);
    const std::size_t n = std::min({len, step, end - off});
    std::copy_n(content.data() + off, n, buf);
    off += n;
    return n;
  };
}

// The MD5 digest of `s` in lower-case hexadecimal.
inline std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

}  // namespace tovane::testing_support
