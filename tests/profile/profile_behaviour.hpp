// The behaviour suite of LayerMongoDb: one set of tests that every profile
// store adapter must pass with the same results. An adapter joins by giving
// a StoreHarness factory and instantiating the suite:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, ProfileBehaviour,
//                            testing::Values(Adapter{"Sqlite", [] { return MakeSqliteHarness(); }}),
//                            AdapterName);
//
// Each test gets a fresh harness (its own, empty database) and connects the
// store itself, so the seeding tests can place roles first. Account e-mails
// used by the tests carry a tag unique to the test, so an account collection
// that several tests share (the authentication service's, in MongoDB) never
// mixes their results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/logger.hpp"
#include "profile/layer.hpp"
#include "support/recording_sink.hpp"

namespace tovane::profile::behaviour {

// Records every entry written through a logger.
using EventRecorder = testing_support::RecordingSink;

// One adapter over one fresh, empty database.
class StoreHarness {
 public:
  virtual ~StoreHarness() = default;
  // Connects a store to this database (ConnectToDb: ping, seeding), logging
  // to `logger`; `connect_status` receives the error returned beside the
  // handle. May be called more than once (a restart over the same data).
  virtual std::unique_ptr<LayerMongoDb> Connect(const eventlog::Logger& logger, Status& connect_status) = 0;
  // Writes role documents straight into the role collection.
  virtual Status PutRoles(const std::vector<Role>& roles) = 0;
  // Writes one profile document exactly as given (its ID, times and flags
  // kept); without `with_role_id` the document has no role_id at all.
  virtual Status PutProfileDocument(const Profile& p, bool with_role_id) = 0;
  // Writes one account of the authentication service (the e-mail join).
  virtual Status PutAccount(const std::string& id, const std::string& email) = 0;
};

struct Adapter {
  std::string name;
  std::function<std::unique_ptr<StoreHarness>()> make;
};

std::string AdapterName(const ::testing::TestParamInfo<Adapter>& info);

// A rendezvous queue for ListenProfile: Send waits until the test takes the
// bytes or the context ends.
class TestQueue final : public ByteQueue {
 public:
  bool Send(const Context& ctx, std::string bytes) override;
  // The next message, or nullopt when none came within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  std::uint64_t taken_ = 0;
  std::uint64_t offered_ = 0;
};

class ProfileBehaviour : public ::testing::TestWithParam<Adapter> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects (or reconnects) the store; fails the test without a handle.
  LayerMongoDb& Connect();
  LayerMongoDb& store() { return *store_; }

  // Inserts a profile document as given; RoleId defaults to the user role.
  void Put(const Profile& p, bool with_role_id = true);

  // A unique tag for this test's account e-mails.
  const std::string& tag() const { return tag_; }

  Context ctx_ = Context::Background();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  eventlog::Logger logger_{events_};
  std::unique_ptr<StoreHarness> harness_;
  std::unique_ptr<LayerMongoDb> store_;
  Status connect_status_;
  std::string tag_;
};

}  // namespace tovane::profile::behaviour
