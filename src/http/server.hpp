// The HTTP/1.1 server (plain or TLS) that runs the request pipeline.
//
// Every connection is a coroutine on the server's I/O threads (one io_context
// each, connections dealt to them in turn); requests on a
// connection are served one after another (keep-alive). For each request the
// server reads the headers (within `header_timeout`), then the body: for an
// ordinary route the whole body, at most `max_body_bytes`, into Request.body;
// for an upload route (`streaming_body` gives a StreamBody for the path) the
// body piece by piece into the route's BodySink, at most its own limit. A
// larger body is answered 413 "request body too large". Malformed HTTP gets
// 400 and the connection is closed, and so is a body framed by any
// Transfer-Encoding but a bare "chunked" (501 when a coding we do not
// decode comes before it), since a peer that reads such framing
// differently would see a second request in the body.
//
// Then the handler runs with a StreamingWriter (http/streaming.hpp). While it
// runs the server keeps a read pending on the connection, so Request.ctx ends
// as soon as the client goes away; it also ends when the handler returns and
// when the server shuts down. Afterwards the response is sent: the status (200
// when the handler set none), the headers, and the body with Content-Length
// (no body for 1xx, 204, 304); a non-empty body without Content-Type is sent
// as "text/plain; charset=utf-8". A response that was flushed is ended with
// its last chunk. An exception that escapes the handler is logged to standard
// error; the client gets 500 if nothing went out yet, and the connection is
// closed.
//
// Lifecycle: Listen() binds (and, for TLS, loads the certificate and key),
// Serve() runs the I/O threads until Shutdown() or a failure, Shutdown() stops
// accepting, ends every request context and idle connection, and waits up to
// the grace period for the requests in progress. The Server owns its
// connections; the handler is shared by all requests and must be safe for
// concurrent calls. Listen/Serve/Shutdown may be called from different
// threads; Shutdown must not be called from a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/work_pool.hpp"
#include "http/handler.hpp"

namespace tovane::http {

// Where an upload route's body goes while it arrives. Feed() gets the body
// piece by piece; after a failed Feed() the server reads and drops the rest.
// Finish() is called once the whole body has arrived (also after a failed
// Feed) and fills Request.form or Request.form_error. Used by one request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status Feed(std::string_view chunk) = 0;
  virtual void Finish(Request& req) = 0;
  // True when the request is going to be refused whatever the rest of its
  // body holds (its headers, or the fields that came first, already show
  // it). Asked once the sink is made, before `100 Continue` and before any
  // of the body is read, and again after a failed Feed(). The server then
  // reads no more of the body, calls Finish(), runs the handler (which gives
  // the refusal its answer; Request.body_refused is set) and closes the
  // connection after the answer.
  virtual bool Refused() const { return false; }
};

struct StreamBody {
  std::size_t max_bytes = 100u << 20;
  // Makes the sink for a request whose headers have been read.
  std::function<std::unique_ptr<BodySink>(const Request&)> make_sink;
};

struct ServerOptions {
  std::string address;     // "" = every interface
  std::uint16_t port = 0;  // 0 = pick a free one (see Server::Port)
  bool tls = false;
  std::string cert_file, key_file;  // PEM files, read by Listen() when tls
  std::size_t io_threads = 0;       // 0 = one per core
  std::size_t max_body_bytes = 1u << 20;
  std::size_t max_header_bytes = 64u << 10;  // larger heads are answered 431
  // Time to read a request's headers (and to wait for the next request on a
  // kept-alive connection); also the longest pause while a body arrives.
  std::chrono::milliseconds header_timeout{30'000};
  // The longest a write may wait for the client (0: no limit). A client that
  // takes nothing of a response for that long is disconnected.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections open at once (0: the descriptor limit less a reserve for
  // the store and the files). At the ceiling, and whenever the process runs
  // out of descriptors, accepting pauses (logged once) and resumes by itself
  // once connections close.
  std::size_t max_connections = 0;
  // The upload routes: a StreamBody for the paths that stream their body.
  std::function<std::optional<StreamBody>(std::string_view path)> streaming_body;
  // When set, body sinks are fed on this pool (they may write to disk);
  // otherwise on the I/O thread.
  WorkPool* sink_pool = nullptr;
  // Headers for the answers the server makes itself (400, 413, 431, and the
  // 500 of a handler that failed before answering), from the request's
  // headers (none when the request could not be read), e.g. the
  // cross-origin ones.
  std::function<void(const Headers& request, Headers& answer)> own_answer_headers;
};

class Server {
 public:
  // Binds the listener; an error when the address cannot be bound or, for
  // TLS, a certificate or key file cannot be read.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the picked one when options.port was 0).
  std::uint16_t Port() const;
  // Serves until Shutdown(); an error when accepting fails for good. Once.
  Status Serve();
  // Stops the server: closes the listener, ends every request context, closes
  // idle connections, and waits up to `grace` for requests in progress; then
  // closes what is left and makes Serve() return. An error when connections
  // had to be cut off. Later calls return at once.
  Status Shutdown(std::chrono::milliseconds grace);
  // The number of connections currently open.
  std::size_t OpenConnections() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovane::http
