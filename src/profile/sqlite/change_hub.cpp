/*
 * Fans messages out under two kinds of lock that are not held together: mu_ guards the list of
 * subscriptions, and each subscription's own mu guards its queue.
 */
#include "profile/sqlite/change_hub.hpp"

#include <algorithm>

namespace tovane::profile::sqlite {

std::shared_ptr<ChangeHub::Subscription> ChangeHub::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lk(mu_);
  subs_.push_back(sub);
  return sub;
}

void ChangeHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lk(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
}

void ChangeHub::Publish(Bytes message) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    // Copied so that mu_ is free during delivery; the shared pointers keep a subscription alive if
    // Unsubscribe removes it meanwhile.
    subs = subs_;
  }
  for (const auto& sub : subs) {
    {
      std::lock_guard lk(sub->mu);
      if (sub->overflowed) continue;
      if (sub->items.size() >= capacity_) {
        sub->overflowed = true;
        sub->items.clear();
      } else {
        sub->items.push_back(message);
      }
    }
    sub->cv.notify_all();
  }
}

std::size_t ChangeHub::SubscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace tovane::profile::sqlite
