/*
 * Runs the scenario helpers inside ordinary gtest tests, from the text of their marker lines to
 * the nesting of Scenario, Act and Test. A Scenario is registered while its body runs, and the
 * steps inside depend on that registration. Misuse is reported as a gtest failure, so those tests
 * catch the report with a fake reporter to keep it from failing them.
 */
#include "scenario/scenario.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovane::scenario {
namespace {

TEST(ScenarioLines, HaveTheirMarkersAndSeparator) {
  EXPECT_EQ(ScenarioLine("1", "SupportChat"), "<1/S> SupportChat");
  EXPECT_EQ(ActLine("2", "client"), "<2/A> client");
  EXPECT_EQ(TestLine("3", "send file"), "<3/T> send file");
  std::string sep = ServiceLine();
  // Six bytes of prefix and 64 bullets of three UTF-8 bytes each make 198 bytes.
  ASSERT_EQ(sep.size(), 6u + 64u * 3u);
  EXPECT_EQ(sep.substr(0, 6), "<ZUL> ");
  for (std::size_t i = 6; i < sep.size(); i += 3) EXPECT_EQ(sep.substr(i, 3), "\xE2\x80\xA2");
}

TEST(ScenarioLines, AreColouredOnlyOnATerminalThatIsNotDumb) {
  EXPECT_TRUE(DecideColour("xterm", true));
  // A missing terminal name does not count as dumb.
  EXPECT_TRUE(DecideColour(nullptr, true));
  EXPECT_FALSE(DecideColour("dumb", true));
  EXPECT_FALSE(DecideColour("xterm", false));
}

TEST(Scenario, RunIDsGrowByOneAndActsRunTheirBodies) {
  std::vector<std::string> ids;
  int acts = 0, steps = 0;
  Scenario("A", [&](const std::string& id) {
    ids.push_back(id);
    Act("act", [&] {
      ++acts;
      // Qualified because a plain `Test` inside a TEST body finds the gtest base class first.
      scenario::Test("step", [&] { ++steps; });
    });
  });
  Scenario("B", [&](const std::string& id) { ids.push_back(id); });
  ASSERT_EQ(ids.size(), 2u);
  // Only the difference is checked, since other scenarios in the same process may already have
  // used up IDs.
  EXPECT_EQ(std::stoll(ids[1]), std::stoll(ids[0]) + 1);
  EXPECT_EQ(acts, 1);
  EXPECT_EQ(steps, 1);
}

TEST(Scenario, ActOutsideAScenarioRunsNothing) {
  int ran = 0;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    Act("lonely", [&] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(failures.size(), 1);
}

TEST(Scenario, TheRegistrationEndsWhenTheBodyThrows) {
  // The exception has to pass through Scenario unchanged, and the registration must still be
  // removed on the way out.
  EXPECT_THROW(Scenario("boom", [](const std::string&) { throw std::runtime_error("NotAccepted"); }),
               std::runtime_error);
  int ran = 0;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // If the thrown-out scenario were still registered, this step would run its body.
    scenario::Test("after", [&] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tovane::scenario
