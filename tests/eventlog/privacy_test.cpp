/*
 * Checks two text filters: one turns control characters into visible escapes, the other hides
 * private values behind a process-wide switch and otherwise escapes them too.
 */
#include "eventlog/privacy.hpp"

#include <gtest/gtest.h>

namespace tovane::eventlog_test {
namespace {

TEST(Privacy, ControlCharactersAreEscapedAndNothingElseChanges) {
  struct Case {
    std::string in, out;
  };
  // The nul case passes its length, 3 + 1 + 4 = 8, because a plain literal would end at the zero
  // byte.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"a\\nb", "a\\nb"},              // an already escaped text stays as it is
      {"привет, мир", "привет, мир"},  // UTF-8 is kept
      {"{\"message\":\"x\"}", "{\"message\":\"x\"}"},
  };
  for (const Case& c : cases) {
    const std::string got = eventlog::EscapeControls(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
    // controls.
    for (char ch : got) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.in;
  }
}

TEST(Privacy, PrivateValuesAreHiddenInProductionOnly) {
  eventlog::SetPrivateDiagnostics(false);
  EXPECT_EQ(eventlog::Private("visitor's text\nnext"), "visitor's text\\nnext");
  eventlog::SetPrivateDiagnostics(true);
  EXPECT_EQ(eventlog::Private("visitor's text"), eventlog::kHidden);
  EXPECT_EQ(eventlog::Private(""), eventlog::kHidden);
  // Switched back so that later tests in this process don't inherit it.
  eventlog::SetPrivateDiagnostics(false);
  EXPECT_FALSE(eventlog::PrivateDiagnostics());
}

}  // namespace
}  // namespace tovane::eventlog_test
