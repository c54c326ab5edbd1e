// The scenario library: a uniform, coloured trace of a scenario, its acts and
// their steps in the log of the running GoogleTest test.
//
// One Scenario runs per test at a time; Act and Test print their line and run
// their body on the calling thread. The library keeps no pass/fail state of
// its own: a step line is green while the test has recorded no failure and red
// once it has. Lines are coloured only when TERM is not "dumb" and standard
// output is a terminal (decided once at start-up).
//
// The registry of running scenarios is shared by all threads (reader-writer
// lock); run identifiers come from one atomic counter per process.
#pragma once

#include <functional>
#include <string>

namespace tovane::scenario {

// Runs `body(runID)` as the scenario `title` of the current test. The
// scenario is registered for the current test while it runs, however it ends.
void Scenario(const std::string& title, const std::function<void(const std::string& runID)>& body);

// Prints the act line and runs `fn`. Outside a running scenario nothing runs
// and a failure is recorded.
void Act(const std::string& name, const std::function<void()>& fn);

// Prints the step line (green or red) and runs `fn`.
void Test(const std::string& what, const std::function<void()>& fn);

// The text of the four line kinds, without colour (for tests).
std::string ServiceLine();
std::string ScenarioLine(const std::string& runID, const std::string& title);
std::string ActLine(const std::string& runID, const std::string& name);
std::string TestLine(const std::string& runID, const std::string& what);

// Whether lines are coloured in this process.
bool ColourEnabled();
// Decides colouring from the given facts (TERM value or null; stdout a tty).
bool DecideColour(const char* term, bool stdout_is_terminal);

}  // namespace tovane::scenario
