#include "core/context.hpp"

#include <algorithm>
#include <thread>

namespace tovane {
namespace detail {

struct CancelState {
  using Callback = std::pair<std::uint64_t, std::function<void()>>;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  // In registration order, so by rising id. An unregistered callback leaves
  // an empty slot behind, dropped in one sweep once they are the majority: a
  // state with many registrations (the server's, one per request under way)
  // pays no shifting of the rest for each one that ends.
  std::vector<Callback> callbacks;
  std::size_t empty_slots = 0;
  std::thread::id invoker;
  CancelRegistration parent_link;  // unregisters from the parent when this state dies
  bool done = false;
  bool invoking = false;  // callbacks are running on invoker

  // Under `mu`: false when `id` is not registered (any more).
  bool Unregister(std::uint64_t id) {
    auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const Callback& c, std::uint64_t want) { return c.first < want; });
    if (it == callbacks.end() || it->first != id || !it->second) return false;
    if (std::next(it) == callbacks.end()) {
      callbacks.pop_back();
      while (!callbacks.empty() && !callbacks.back().second) {
        callbacks.pop_back();
        --empty_slots;
      }
    } else {
      it->second = nullptr;
      if (++empty_slots * 2 > callbacks.size()) {
        std::erase_if(callbacks, [](const Callback& c) { return !c.second; });
        empty_slots = 0;
      }
    }
    return true;
  }

  void Cancel() {
    std::vector<Callback> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      cbs.swap(callbacks);
      empty_slots = 0;
      invoking = true;
      invoker = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs)
      if (fn) fn();
    {
      std::lock_guard lk(mu);
      invoking = false;
    }
    cv.notify_all();
  }
};

}  // namespace detail

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Its own (see CancelNode) or an ancestor's, which `parent` keeps alive;
  // nullptr: never ends.
  detail::CancelState* cancel = nullptr;
  // The latest moment this context may live; time_point::max(): no deadline.
  // (A plain time point keeps a value node in a smaller allocation than an
  // optional one would: every request carries several of these nodes.)
  Clock::time_point deadline = Clock::time_point::max();
  // A value node's (an empty `value` marks the others; a context made with
  // an empty value reads as holding none under its key).
  std::string key;
  std::any value;
};

namespace {

// Deadlines are served by one timer thread per process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<detail::CancelState> s) {
    {
      std::lock_guard lk(mu_);
      items_.push_back({at, std::move(s)});
    }
    cv_.notify_all();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = Context::Clock::now();
      std::optional<Context::Clock::time_point> next;
      std::vector<std::shared_ptr<detail::CancelState>> fire;
      for (auto it = items_.begin(); it != items_.end();) {
        auto s = it->state.lock();
        if (!s) {
          it = items_.erase(it);
          continue;
        }
        if (it->at <= now) {
          fire.push_back(std::move(s));
          it = items_.erase(it);
          continue;
        }
        if (!next || it->at < *next) next = it->at;
        ++it;
      }
      if (!fire.empty()) {
        lk.unlock();
        for (auto& s : fire) s->Cancel();
        lk.lock();
        continue;
      }
      if (next)
        cv_.wait_until(lk, *next);
      else
        cv_.wait(lk);
    }
  }
  struct Item {
    Context::Clock::time_point at;
    std::weak_ptr<detail::CancelState> state;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};
}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    const bool found = s->Unregister(id_);
    // A callback that is running on another thread finishes before Reset
    // returns, so whatever it refers to may be destroyed afterwards.
    if (!found && s->invoking && s->invoker != std::this_thread::get_id()) s->cv.wait(lk, [&] { return !s->invoking; });
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::WithCancel() const {
  struct CancelNode {
    Node node;
    detail::CancelState state;  // destroyed first, while `node.parent` holds its parent
  };
  auto block = std::make_shared<CancelNode>();
  Node& n = block->node;
  n.parent = node_;
  n.deadline = node_->deadline;
  n.cancel = &block->state;
  if (node_->cancel) {
    std::weak_ptr<detail::CancelState> child(std::shared_ptr<detail::CancelState>(block, &block->state));
    block->state.parent_link = Context(node_).OnCancel([child] {
      if (auto c = child.lock()) c->Cancel();
    });
  }
  return Context(std::shared_ptr<const Node>(std::move(block), &n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto& n = const_cast<Node&>(*c.node_);
  n.deadline = std::min(n.deadline, deadline);
  DeadlineTimer::Get().Add(deadline, std::shared_ptr<detail::CancelState>(c.node_, n.cancel));
  return c;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(n);
}

const std::shared_ptr<const Context::Node>& Context::OwnerOf(const std::shared_ptr<const Node>& node) {
  const auto* owner = &node;
  while ((*owner)->parent && (*owner)->parent->cancel == (*owner)->cancel) owner = &(*owner)->parent;
  return *owner;
}

Context Context::Cancellation() const {
  if (!node_->cancel) return Background();
  return Context(OwnerOf(node_));
}

void Context::Cancel() const {
  if (node_->cancel) node_->cancel->Cancel();
}

bool Context::Done() const {
  if (!node_->cancel) return false;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->done;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(node_->cancel->mu);
  return node_->cancel->cv.wait_for(lk, timeout, [&] { return node_->cancel->done; });
}

void Context::Wait() const {
  if (!node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(node_->cancel->mu);
  node_->cancel->cv.wait(lk, [&] { return node_->cancel->done; });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (node_->deadline == Clock::time_point::max()) return std::nullopt;
  return node_->deadline;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel || !fn) return {};  // an empty slot stands for an unregistered callback
  detail::CancelState* s = node_->cancel;
  {
    std::lock_guard lk(s->mu);
    if (!s->done) {
      auto id = s->next_id++;
      s->callbacks.emplace_back(id, std::move(fn));
      // The registration watches the node that owns the state (a value
      // child shares its ancestor's), which may outlive this one.
      return CancelRegistration(std::shared_ptr<detail::CancelState>(OwnerOf(node_), s), id);
    }
  }
  fn();
  return {};
}

const std::any* Context::Value(const std::string& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->value.has_value() && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace tovane
