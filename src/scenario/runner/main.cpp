// tovane-scenario: hands its one test, TestTicket, to GoogleTest and ends
// with the harness's status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "scenario/runner/runner.hpp"

namespace {
class TicketTest : public ::testing::Test {
 public:
  void TestBody() override { tovane::runner::TestTicket(); }
};
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::RegisterTest("tovane/test", "TestTicket", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new TicketTest(); });
  int status = RUN_ALL_TESTS();
  // The backend serves until the process ends; it ends with the harness,
  // and the run's temporary data goes with it.
  tovane::runner::RemoveRunData();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
