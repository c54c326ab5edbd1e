// DeliveryLane: the thread that delivers a live stream's changes, the I/O
// thread that owns the stream's connection.
//
// The change feed hands each change once to each lane that has subscribers
// for it: one batch per lane, which runs every delivery of the change to that
// lane's subscriptions on the lane's own thread, where their streams are
// written. A subscription without a lane is delivered on the publishing
// thread.
//
// The event-stream adapter puts its lane into the request context (under
// kLaneContextKey, as a DeliveryLanePtr) before it calls the stream's
// emitter, so the producer can subscribe with it.
#pragma once

#include <functional>
#include <memory>

namespace tovane {

class DeliveryLane {
 public:
  virtual ~DeliveryLane() = default;
  // Runs `batch` on the lane's thread, after every batch posted before it.
  // Any thread. A lane that has stopped drops the batch (destroys it unrun).
  virtual void Post(std::function<void()> batch) = 0;
};

using DeliveryLanePtr = std::shared_ptr<DeliveryLane>;

inline constexpr const char* kLaneContextKey = "lane";

}  // namespace tovane
