/*
 * One forward pass copies well-formed UTF-8 sequences and puts U+FFFD in place of the rest; the
 * lead byte fixes the sequence's length and the range its second byte may take.
 */
#include "http/utf8.hpp"

namespace tovane::http {

std::string ValidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      len = 3;
    } else if (lead == 0xED) {
      len = 3, hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
      len = 4, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      len = 4;
    } else if (lead == 0xF4) {
      len = 4, hi = 0x8F;  // nothing above U+10FFFF
    }
    // A byte that cannot start a sequence (80 to C1, F5 to FF) is replaced alone.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The lead counts as good, so i advances by at least one. The byte that breaks a sequence is
    // read again as a lead: E2 82 41 stops at good = 2 and gives one U+FFFD, then "A".
    std::size_t good = 1;
    while (good < len && i + good < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + good]);
      if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) break;
      ++good;
    }
    if (good == len) {
      out.append(text.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

}  // namespace tovane::http
