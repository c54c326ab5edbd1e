// Helpers of the session-token tests: an independent way (OpenSSL's own
// base64 and HMAC) to build tokens with chosen headers, payloads and digests,
// and to take tokens and identifiers apart. Pure functions.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovane::jwt::tokentest {

inline std::string Base64Url(std::string_view raw, bool padded = false) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (!padded) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

inline std::string Base64UrlDecode(std::string_view text) {
  std::string std_text(text);
  for (char& c : std_text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std_text.size() % 4 != 0) std_text += '=';
  std::string out(std_text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_text.data()), static_cast<int>(std_text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (std_text.ends_with("=="))
    len -= 2;
  else if (std_text.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// header.payload.signature with the given texts, signed by HMAC with `md`.
inline std::string SignedToken(std::string_view header_json, std::string_view payload_json, const EVP_MD* md,
                               std::string_view key, bool padded) {
  std::string input = Base64Url(header_json, padded) + "." + Base64Url(payload_json, padded);
  return input + "." + Base64Url(Hmac(md, key, input), padded);
}

inline std::vector<std::string> Split(std::string_view token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    parts.emplace_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Bitwise CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320).
inline std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The 96 bits as a string of binary digits, padded to 100 and read five at a time.
inline std::string EncodeBase32(const std::array<std::uint8_t, 12>& bytes) {
  std::string bits;
  for (std::uint8_t b : bytes)
    for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
  bits += "0000";
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 5)
    out += "0123456789abcdefghijklmnopqrstuv"[std::stoi(bits.substr(i, 5), nullptr, 2)];
  return out;
}

}  // namespace tovane::jwt::tokentest
