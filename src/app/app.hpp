// The assembly: turns one configuration into a running backend. It builds the
// structured logger and the root event logger, connects the ticket store, the
// profile and role store and the blob store, builds the service record, the
// route table, the router and the middleware chain, and starts the serve task
// on a thread of its own; with Settings::AdminAddr also the admin listener
// (health, readiness, metrics). New() returns at once with the handle.
//
// The handle owns everything it built; the serve task shares the error queue
// with the holder of the handle, its only receiver. Shutdown() stops the
// server gracefully (and is called by the destructor). Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "eventlog/logger.hpp"

namespace tovane::app {

// An unbuffered queue of errors: a send waits until the receiver takes it (or
// the queue is closed).
class ErrorQueue {
 public:
  void Send(Error e);
  // The next error, or nullopt after `timeout` or once closed.
  std::optional<Error> Receive(std::chrono::milliseconds timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> item_;
  bool closed_ = false;
};

class CommonApp {
 public:
  virtual ~CommonApp() = default;
  virtual ErrorQueue* GetErr() = 0;                       // null for an empty handle
  virtual const eventlog::Logger* GetLogger() const = 0;  // null for an empty handle
};

class App;

// A start against an unreachable cluster fails after this long, unless the
// URI sets serverSelectionTimeoutMS itself (the driver's default is 30 s).
inline constexpr int kMongoSelectionTimeoutMs = 5000;
// `uri` with serverSelectionTimeoutMS=kMongoSelectionTimeoutMs added when it
// sets none.
std::string WithSelectionTimeout(const std::string& uri);

// Builds and starts the backend. `options` must hold an Options record (else
// an empty handle and the error "invalid options"); `settings` carries the
// deployment's other settings. The server runs until Shutdown() or a failure.
Result<std::shared_ptr<App>> New(const Context& ctx, const std::any& options, const Settings& settings);

class App final : public CommonApp {
 public:
  ~App() override;
  ErrorQueue* GetErr() override { return err_ ? err_.get() : nullptr; }
  const eventlog::Logger* GetLogger() const override { return logger_ ? &*logger_ : nullptr; }

  // Waits until the server listens; its port, or nullopt after `timeout` or
  // when listening failed.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds timeout);
  // The admin listener's port; nullopt when TQ_ADMIN_ADDR is not set.
  std::optional<std::uint16_t> AdminPort() const;
  // Marks the process not ready (the admin listener's /readyz answers 503
  // from here on), stops accepting, ends open streams, lets requests finish
  // within `grace`, then stops the background work and the admin listener.
  // Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Parts;

 private:
  friend Result<std::shared_ptr<App>> New(const Context&, const std::any&, const Settings&);
  App();
  void Serve();

  std::shared_ptr<ErrorQueue> err_;
  std::optional<eventlog::Logger> logger_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tovane::app
