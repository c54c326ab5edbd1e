/*
 * Folds letter case in UTF-8 text and searches text regardless of case. FoldCase takes the text
 * through Decode, FoldCodePoint and Encode one code point at a time, and ContainsFolded compares
 * the folded bytes. One code point always folds to exactly one, without a locale, and malformed
 * bytes come through unchanged. For example, D0 96 decodes to 0x416, folds to 0x436 and is written
 * as D0 B6.
 */
#include "embedded/text_fold.hpp"

#include <cstdint>

namespace tovane::embedded {

namespace {

bool Even(char32_t c) { return (c & 1u) == 0; }

// Decodes one code point at `pos`; a malformed sequence yields its first byte
// as a code point above the Unicode range, so it is copied back unchanged.
char32_t Decode(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // Gives the six payload bits of a continuation byte, or -1 past the end or for another kind of
  // byte; callers test for -1 before they shift.
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Takes one byte only, so decoding resumes at the very next one. A stray FF becomes 0x1100FF,
  // which FoldCodePoint leaves alone and Encode turns back into FF.
  auto raw = [&]() -> char32_t {
    ++pos;
    return 0x110000u + b0;
  };
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // C0 and C1 could only start overlong forms, so they fall through to raw().
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return raw();
    pos += 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | static_cast<char32_t>(c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return raw();
    char32_t cp =
        (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
    // Rejects overlong forms and surrogates. Decoded as code points, overlong forms would be
    // written back shorter than they came.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return raw();
    pos += 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return raw();
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(c1) << 12) |
                  (static_cast<char32_t>(c2) << 6) | static_cast<char32_t>(c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return raw();
    pos += 4;
    return cp;
  }
  return raw();
}

void Encode(char32_t cp, std::string& out) {
  if (cp >= 0x110000u) {
    out.push_back(static_cast<char>(cp - 0x110000u));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

char32_t FoldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < 0x100) {
    if (c == 0xB5) return 0x3BC;  // micro sign folds with Greek mu
    // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign, 0xF7.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    return c;
  }
  // Latin Extended-A.
  if (c < 0x180) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && Even(c)) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !Even(c)) return c + 1;
    return c;
  }
  // Latin Extended-B (the regular pairs).
  if (c < 0x250) {
    if (c >= 0x1CD && c <= 0x1DC && !Even(c)) return c + 1;
    if (((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
         (c >= 0x246 && c <= 0x24F)) &&
        Even(c))
      return c + 1;
    return c;
  }
  // Greek.
  if (c >= 0x370 && c < 0x400) {
    if (c == 0x386) return 0x3AC;
    // Accented capitals lie at other distances than plain ones: 0x388 + 37 is 0x3AD, 0x38E + 63 is
    // 0x3CD.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c == 0x3C2) return 0x3C3;  // final sigma folds with sigma
    if (c >= 0x3D8 && c <= 0x3EF && Even(c)) return c + 1;
    return c;
  }
  // Cyrillic and Cyrillic Supplement.
  if (c >= 0x400 && c < 0x530) {
    // 0x401 (Ё) becomes 0x451 (ё), which stays distinct from 0x435 (е).
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if (c >= 0x460 && c <= 0x481 && Even(c)) return c + 1;
    if (c >= 0x48A && c <= 0x4BF && Even(c)) return c + 1;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE && !Even(c)) return c + 1;
    if (c >= 0x4D0 && c <= 0x52F && Even(c)) return c + 1;
    return c;
  }
  // Armenian.
  if (c >= 0x531 && c <= 0x556) return c + 48;
  // Latin Extended Additional.
  if (c >= 0x1E00 && c <= 0x1EFF) {
    if (c == 0x1E9E) return 0xDF;
    if ((c <= 0x1E95 || c >= 0x1EA0) && Even(c)) return c + 1;
    return c;
  }
  // Greek Extended: capitals sit eight above their small letters.
  if (c >= 0x1F00 && c <= 0x1FFF) {
    // Blocks of sixteen hold small letters at 0-7 and capitals at 8-F: 0x1F08 becomes 0x1F00. The
    // range 0x1F70-0x1F7F is left out because it has no capitals.
    if ((c <= 0x1F6F || (c >= 0x1F80 && c <= 0x1FAF)) && (c & 0xF) >= 8) return c - 8;
    if (c == 0x1FB8 || c == 0x1FB9 || c == 0x1FD8 || c == 0x1FD9 || c == 0x1FE8 || c == 0x1FE9) return c - 8;
    return c;
  }
  if (c == 0x212A) return 'k';   // Kelvin sign
  if (c == 0x212B) return 0xE5;  // Angstrom sign
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string FoldCase(std::string_view text) {
  std::string out;
  // Enough for the whole result, as no folding here needs more bytes than its source; some need
  // fewer, such as the Kelvin sign, three bytes to one.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) Encode(FoldCodePoint(Decode(text, pos)), out);
  return out;
}

bool ContainsFolded(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any text, even an empty one. For well-formed text a byte search is
  // enough, since a UTF-8 character never matches inside another.
  if (needle.empty()) return true;
  return FoldCase(haystack).find(FoldCase(needle)) != std::string::npos;
}

}  // namespace tovane::embedded
