#include "core/context.hpp"

#include <thread>

namespace tovane {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  bool invoking = false;  // callbacks are running on invoker
  std::thread::id invoker;
  CancelRegistration parent_link;  // unregisters from the parent when this state dies

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      cbs.swap(callbacks);
      invoking = true;
      invoker = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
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
  std::shared_ptr<detail::CancelState> cancel;  // nullptr: never ends
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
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
    bool found = false;
    for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
      if (it->first == id_) {
        s->callbacks.erase(it);
        found = true;
        break;
      }
    }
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
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = std::make_shared<detail::CancelState>();
  if (node_->cancel) {
    std::weak_ptr<detail::CancelState> child = n->cancel;
    n->cancel->parent_link = Context(node_).OnCancel([child] {
      if (auto c = child.lock()) c->Cancel();
    });
  }
  return Context(n);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto n = std::const_pointer_cast<Node>(c.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  DeadlineTimer::Get().Add(deadline, n->cancel);
  return c;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(n);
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

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  auto& s = node_->cancel;
  {
    std::lock_guard lk(s->mu);
    if (!s->done) {
      auto id = s->next_id++;
      s->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(s, id);
    }
  }
  fn();
  return {};
}

const std::any* Context::Value(const std::string& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace tovane
