// The in-process publisher behind the embedded store's ListenProfile: every
// committed profile insert or update is encoded once and handed to each
// listener that was subscribed at that moment.
//
// Each subscription buffers at most `capacity` messages; a listener whose
// caller stops taking them is marked overflowed and gets nothing more (so a
// stalled caller never holds writers back or grows memory without bound).
// Publish() never blocks on a listener. All members are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovane::profile::sqlite {

class ChangeHub {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  struct Subscription {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> items;  // guarded by mu
    bool overflowed = false;  // guarded by mu
  };

  explicit ChangeHub(std::size_t capacity = 1024) : capacity_(capacity ? capacity : 1) {}

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  void Publish(Bytes message);
  std::size_t SubscriberCount() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by mu_
};

}  // namespace tovane::profile::sqlite
