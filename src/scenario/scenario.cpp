/*
 * Prints a labelled trace of a running test and ties each line to a run ID. Scenario registers the
 * current test in a map and gives it a number, then runs its body. Act and Test look that number
 * up and refuse to run without one, so they must be called inside a Scenario body. Exceptions from
 * the bodies pass through to the caller.
 */
#include "scenario/scenario.hpp"

#include "core/lines.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <shared_mutex>

namespace tovane::scenario {
namespace {

struct RunningScenario {
  const ::testing::TestInfo* t = nullptr;
  std::string runID;
};

// Guards the map below: lookups share the lock, while registering, numbering and erasing take it
// exclusively.
std::shared_mutex scenariosLock;
std::map<const ::testing::TestInfo*, RunningScenario> scenarios;
std::atomic<long long> runCounter{0};

constexpr int kCyan = 36, kBlue = 34, kYellow = 33, kGreen = 32, kRed = 31;

const bool kColour = DecideColour(std::getenv("TERM"), isatty(STDOUT_FILENO) == 1);

// Appends a line to the test's log: printed at once on standard output.
void Log(const std::string& text, int colour) {
  // The colour codes must reach the terminal unchanged, so the line is written verbatim and only
  // the text between them goes through EscapeControls.
  if (kColour)
    lines::WriteVerbatim("\x1b[" + std::to_string(colour) + "m" + tovane::text::EscapeControls(text) + "\x1b[0m");
  else
    lines::Write(text);
}

// GoogleTest returns null when no test is running; Act and Test then normally find no registration
// and record a failure.
const ::testing::TestInfo* CurrentTest() { return ::testing::UnitTest::GetInstance()->current_test_info(); }

// The run ID of the scenario running for `t`, if any (copied under the lock).
std::optional<std::string> getScenario(const ::testing::TestInfo* t) {
  std::shared_lock lk(scenariosLock);
  auto it = scenarios.find(t);
  if (it == scenarios.end()) return std::nullopt;
  return it->second.runID;
}

// Keeps a test in the map for the lifetime of this object. The destructor erases the entry even
// when the scenario body throws.
class Registration {
 public:
  explicit Registration(const ::testing::TestInfo* t) : t_(t) {
    std::unique_lock lk(scenariosLock);
    scenarios[t_] = RunningScenario{t_, ""};
  }
  ~Registration() {
    std::unique_lock lk(scenariosLock);
    scenarios.erase(t_);
  }
  void SetRunID(std::string id) {
    std::unique_lock lk(scenariosLock);
    scenarios[t_].runID = std::move(id);
  }

 private:
  const ::testing::TestInfo* t_;
};

}  // namespace

bool DecideColour(const char* term, bool stdout_is_terminal) {
  // An unset TERM does not prevent colour: a null term with a terminal gives true, while "dumb"
  // gives false.
  return stdout_is_terminal && !(term && std::string(term) == "dumb");
}
bool ColourEnabled() { return kColour; }

std::string ServiceLine() {
  std::string s = "<ZUL> ";
  for (int i = 0; i < 64; ++i) s += "\xE2\x80\xA2";
  return s;
}
std::string ScenarioLine(const std::string& runID, const std::string& title) { return "<" + runID + "/S> " + title; }
std::string ActLine(const std::string& runID, const std::string& name) { return "<" + runID + "/A> " + name; }
std::string TestLine(const std::string& runID, const std::string& what) { return "<" + runID + "/T> " + what; }

void Scenario(const std::string& title, const std::function<void(const std::string& runID)>& body) {
  const ::testing::TestInfo* t = CurrentTest();
  Registration reg(t);
  Log(ServiceLine(), kCyan);
  // fetch_add returns the value before the addition, so the first scenario of the process gets
  // "1".
  std::string runID = std::to_string(runCounter.fetch_add(1) + 1);
  reg.SetRunID(runID);
  Log(ScenarioLine(runID, title), kBlue);
  body(runID);
}

void Act(const std::string& name, const std::function<void()>& fn) {
  auto runID = getScenario(CurrentTest());
  if (!runID) {
    ADD_FAILURE() << "Act \"" << name << "\" outside a running scenario";
    return;
  }
  Log(ActLine(*runID, name), kYellow);
  fn();
}

void Test(const std::string& what, const std::function<void()>& fn) {
  auto runID = getScenario(CurrentTest());
  if (!runID) {
    ADD_FAILURE() << "Test \"" << what << "\" outside a running scenario";
    return;
  }
  // Read before fn runs, so the colour reflects failures recorded earlier in the test. A step that
  // fails itself still has a green line, and the next step is the first to turn red.
  bool failed = ::testing::Test::HasFailure();
  Log(TestLine(*runID, what), failed ? kRed : kGreen);
  fn();
}

}  // namespace tovane::scenario
