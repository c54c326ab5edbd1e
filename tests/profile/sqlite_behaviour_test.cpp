// The behaviour suite of LayerMongoDb over the embedded SQLite store.
#include "profile_behaviour.hpp"
#include "sqlite_harness.hpp"

namespace tovane::profile::behaviour {

INSTANTIATE_TEST_SUITE_P(Embedded, ProfileBehaviour,
                         ::testing::Values(Adapter{"Sqlite",
                                                   [] { return std::make_unique<testing_sqlite::SqliteHarness>(); }}),
                         AdapterName);

}  // namespace tovane::profile::behaviour
