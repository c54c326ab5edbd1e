// The driver's own log once InitDriver installed its handler: warnings and
// worse become diagnostic lines through the line sink, escaped; the driver's
// chatter is dropped.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "mongo/driver.hpp"
#include "support/recording_lines.hpp"

namespace tovane::mongo {
namespace {

TEST(DriverLog, WarningsAndWorseAreLinesOfTheSinkAndChatterIsDropped) {
  InitDriver();
  struct Case {
    mongoc_log_level_t level;
    const char* message;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {MONGOC_LOG_LEVEL_ERROR, "no suitable servers", {"mongoc ERROR: tovane-test: no suitable servers"}},
      {MONGOC_LOG_LEVEL_CRITICAL, "out of memory", {"mongoc CRITICAL: tovane-test: out of memory"}},
      {MONGOC_LOG_LEVEL_WARNING, "first\nsecond", {"mongoc WARNING: tovane-test: first\\nsecond"}},
      {MONGOC_LOG_LEVEL_MESSAGE, "connected", {}},
      {MONGOC_LOG_LEVEL_INFO, "monitoring", {}},
      {MONGOC_LOG_LEVEL_DEBUG, "heartbeat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing_support::RecordingLines lines;
    mongoc_log(c.level, "tovane-test", "%s", c.message);
    EXPECT_EQ(lines.Lines(), c.lines);
  }
}

}  // namespace
}  // namespace tovane::mongo
