// Case-insensitive, literal "contains" over UTF-8 text for the embedded
// profile search (SQLite's own lower() and LIKE fold ASCII letters only).
// Folding maps each code point to its simple lower-case form for Latin
// (Basic, Latin-1, Extended-A/B, Extended Additional, fullwidth), Greek
// (with Greek Extended), Cyrillic and Armenian letters; other code points
// and malformed bytes are kept as they are. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovane::embedded {

// The simple lower-case form of one code point (itself when it has none).
char32_t FoldCodePoint(char32_t c);

// `text` with every code point folded, as UTF-8.
std::string FoldCase(std::string_view text);

// True when `haystack` contains `needle` ignoring letter case; every
// character of `needle` stands for itself. An empty needle is in every text.
bool ContainsFolded(std::string_view haystack, std::string_view needle);

}  // namespace tovane::embedded
