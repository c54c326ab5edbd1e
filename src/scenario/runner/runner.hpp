// The scenario runner's test and its fixed configuration.
#pragma once

#include <string>

#include "app/config.hpp"

namespace tovane::runner {

struct RunnerConfig {
  app::Options options;
  app::Settings settings;
  std::string upload_path;  // the file the upload step sends
};

// The scenario's configuration: embedded stores in a fresh temporary folder
// unless TQ_SCENARIO_MONGO_URI and TQ_SCENARIO_MINIO_* name a cluster.
RunnerConfig ScenarioConfig();

// The test "TestTicket": boots the backend and plays the client act.
void TestTicket();

// Removes the temporary data folder the run made for the embedded stores.
void RemoveRunData();

}  // namespace tovane::runner
