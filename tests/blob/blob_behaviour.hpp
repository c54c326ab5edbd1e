// The behaviour suite of the BlobStore port: one set of tests that every blob
// store must pass alike. A store joins by giving a harness factory and
// instantiating the suite in its own test binary:
//
//   INSTANTIATE_TEST_SUITE_P(Disk, BlobStoreBehaviour,
//                            testing::Values(BlobAdapter{"Disk", MakeDiskHarness}), BlobAdapterName);
//
// Each test gets a fresh harness: an empty store of its own, removed after.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "blob/blob_store.hpp"

namespace tovane::blob_behaviour {

// One empty store; the harness removes what it holds when it goes away.
class BlobStoreHarness {
 public:
  virtual ~BlobStoreHarness() = default;
  virtual dal::BlobStore& Store() = 0;
  // What the store keeps beside its objects that the listing does not show
  // (partial files, unfinished uploads), named; empty when it keeps nothing.
  virtual std::vector<std::string> Leftovers() { return {}; }
};

struct BlobAdapter {
  std::string name;
  // A fresh harness, or nullptr with `skip_reason` set when the store's
  // server is not available here.
  std::function<std::unique_ptr<BlobStoreHarness>(std::string& skip_reason)> make;
};

// Shown in test names and failure messages.
inline void PrintTo(const BlobAdapter& adapter, std::ostream* os) { *os << adapter.name; }

inline std::string BlobAdapterName(const ::testing::TestParamInfo<BlobAdapter>& info) { return info.param.name; }

class BlobStoreBehaviour : public ::testing::TestWithParam<BlobAdapter> {
 protected:
  void SetUp() override;
  void TearDown() override;
  dal::BlobStore& Store() { return harness_->Store(); }
  std::vector<std::string> Leftovers() { return harness_->Leftovers(); }

  // The diagnostic lines written since SetUp (the stores print one per put).
  std::vector<std::string> TakeLines();

 private:
  std::unique_ptr<BlobStoreHarness> harness_;
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace tovane::blob_behaviour
