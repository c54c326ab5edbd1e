// The behaviour suite of the ticket store's port: every adapter of dal::DAL
// runs the same cases (writes, orders, pages, searches, watches, the reporter
// lookup). An adapter joins by instantiating the suite with a DalAdapter
// whose `open` makes a fresh, empty store for one test (its own temp folder or
// database) and whose StoreUnderTest removes it again when destroyed.
//
//   namespace tovane::dal::testing {
//   TOVANE_DAL_BEHAVIOUR_SUITE(Mongo, (DalAdapter{"mongo", [] { ... }}));
//   }
//
// (GoogleTest pastes the suite's name, so the macro is used where the name
// DalBehaviour is visible unqualified: inside the namespace, or after a
// using-declaration.)
// Link the target tovane_dal_behaviour.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dal/dal.hpp"

namespace tovane::dal::testing {

// The identity and profile data of one user, written the adapter's own way
// (embedded tables, or the identity and profile databases).
struct IdentitySeed {
  std::string user;
  // Name and value of each sign-in identity in stored order; nullopt: the
  // user has no identity record at all.
  std::optional<std::vector<std::pair<std::string, std::string>>> identities;
  bool has_profile = true;
  std::optional<std::int64_t> display_id;  // nullopt: the profile has none
};

// One store made for one test; destroying it removes everything it made.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual DAL& Dal() = 0;
  virtual void SeedIdentity(const IdentitySeed& seed) = 0;
};

struct DalAdapter {
  std::string name;
  std::function<std::unique_ptr<StoreUnderTest>()> open;
};
inline void PrintTo(const DalAdapter& a, std::ostream* os) { *os << a.name; }

class DalBehaviour : public ::testing::TestWithParam<DalAdapter> {
 protected:
  void SetUp() override;
  void TearDown() override;

  DAL& dal() { return store_->Dal(); }
  StoreUnderTest& store() { return *store_; }
  const Context& ctx() const { return ctx_; }

 private:
  std::unique_ptr<StoreUnderTest> store_;
  Context ctx_ = Context::Background();
};

std::string DalAdapterName(const ::testing::TestParamInfo<DalAdapter>& info);

}  // namespace tovane::dal::testing

#define TOVANE_DAL_BEHAVIOUR_SUITE(prefix, adapter) \
  INSTANTIATE_TEST_SUITE_P(prefix, DalBehaviour, ::testing::Values(adapter), ::tovane::dal::testing::DalAdapterName)
