// Internal to the HTTP server: one connection's coroutine, its request
// reading and its response writer, for plain TCP and TLS streams alike. Only
// connection_plain.cpp and connection_tls.cpp include this (each instantiates
// it for its stream type, so the two compile in parallel).
//
// One connection = one coroutine on its socket's I/O context (one thread);
// a second, callback read ("the watch") is kept pending on the socket while
// the handler runs, so that a client that goes away ends the request context
// at once. Timers close the socket when a request head (or a pause in its
// body) takes too long, and when a write takes longer than the write limit (a
// client that reads nothing is disconnected, whatever the handler is doing:
// its socket closes, the write fails and the request context ends). Everything
// of a connection runs on its context; only
// CloseIfIdle()/ForceClose() come from other threads, and they post.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <iostream>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "core/lines.hpp"
#include "core/text.hpp"
#include "http/blocking.hpp"
#include "http/buffered_response.hpp"
#include "http/server_internal.hpp"
#include "http/streaming.hpp"

namespace tovane::http::connection {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request head's fields take their memory from a room of the request (see
// Serve()) instead of one heap block each.
using FieldAlloc = std::pmr::polymorphic_allocator<char>;
template <class Body>
using RequestParser = bhttp::request_parser<Body, FieldAlloc>;
inline constexpr std::size_t kFieldRoom = 1536;
inline constexpr std::size_t kBodyChunk = 64 * 1024;
// The watch reads at most this much of what the client sends next; small,
// because a long-lived response (an event stream) keeps it for its life.
inline constexpr std::size_t kWatchBytes = 64;
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 256 * 1024;

inline std::string StatusText(int code) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (reason.empty() || reason.front() == '<') return "status code " + std::to_string(code);
  return std::string(reason);
}

// The Date header's text for now; each thread formats it once a second.
inline std::string_view HttpDate() {
  struct Formatted {
    std::time_t at = -1;
    char text[64];
    std::size_t size = 0;
  };
  thread_local Formatted last;
  std::time_t now = std::time(nullptr);
  if (now != last.at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    last.size = std::strftime(last.text, sizeof last.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last.at = now;
  }
  return std::string_view(last.text, last.size);
}

// The bytes a header name may hold (RFC 9110 tchar).
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("():,/;<=>?@[\\]{}\"")) t[c] = false;
  return t;
}();

inline bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

// Header values never carry line breaks onto the wire: a value that holds
// one would start a header (or a body) of its sender's choosing.
inline void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out.append(name);
  out.append(": ");
  const std::size_t start = out.size();
  out.append(value);
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

// A request path percent-decoded ('+' kept as it is); nullopt for a
// malformed escape.
inline std::optional<std::string> DecodePath(std::string_view s) {
  return text::PercentDecode(s, text::Plus::kLiteral);
}

// Splits the request target into the decoded path and the raw query.
inline bool SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (rest == "*") {
    req.path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {  // absolute form: scheme://authority/path?query
    auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) return false;
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view raw_path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    req.raw_query = std::string(rest.substr(q + 1));
  }
  auto path = DecodePath(raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

// How a request's body is framed by its Transfer-Encoding fields (all of
// them, in order; a list may spread over several fields).
enum class Framing { kNoCoding, kChunked, kFaulty, kUnsupported };

// Only a list whose final coding is a bare "chunked", and that names chunked
// nowhere else, frames a body; anything else would leave the body's end to
// guesswork, and what a peer behind us guesses differently becomes a request
// of its own. A coding we do not decode before the final chunked is
// unsupported. Transfer-Encoding beside Content-Length, or in an HTTP/1.0
// request, is faulty framing as well.
inline Framing TransferFraming(const std::vector<std::string_view>& fields, bool has_length, bool http10) {
  if (fields.empty()) return Framing::kNoCoding;
  if (has_length || http10) return Framing::kFaulty;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto is_chunked = [](std::string_view s) { return text::EqualsIgnoreCase(s, "chunked"); };
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    for (;;) {
      auto comma = field.find(',');
      std::string_view item = trim(field.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !is_chunked(codings.back())) return Framing::kFaulty;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    auto name = trim(codings[i].substr(0, codings[i].find(';')));
    if (is_chunked(name)) return Framing::kFaulty;
  }
  return codings.size() == 1 ? Framing::kChunked : Framing::kUnsupported;
}

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// Allocates an operation with exactly its own size. Asio's default reuses
// the blocks its thread freed last, whatever their size, so the watch, which
// may wait for an event stream's whole life, would keep a block as large as
// a request read's.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

template <class Stream>
class Connection final : public ConnectionBase, public HandedStream {
  // A handed-over write of more pieces than this goes out in the background.
  static constexpr std::size_t kImmediatePieces = 66;

 public:
  Connection(Server::Impl& server, Stream stream, std::uint64_t id, const tcp::endpoint& peer)
      : server_(server), stream_(std::move(stream)), id_(id) {
    if (peer.port() != 0) peer_.emplace(ClientAddress{peer.address().to_string(), peer.port()});
  }

  // `resumed`: after a handed-over response that ended with the connection
  // kept alive; serving goes on with the next request.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self, bool resumed = false) {
    try {
      if (resumed) co_await self->StopWatch();
      co_await self->Serve(resumed);
    } catch (const std::exception& e) {
      std::cerr << "http: connection fault: " << e.what() << std::endl;
    }
    if (self->handed_) co_return;  // the HandedStream ends it
    self->CloseNow();
    self->server_.Unregister(self->id_);
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      if (self->phase_ == Phase::kIdle) self->CloseNow();
    });
  }
  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = Self()] { self->CloseNow(); });
  }

  // ---- HandedStream: the connection after its handler let go of it ----

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  bool Write(std::span<const std::string_view> pieces, Written done) override {
    std::size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string_view head, tail;
    if (handed_chunked_ && total > 0) {
      auto r = std::to_chars(handed_hex_, handed_hex_ + sizeof handed_hex_ - 2, total, 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      head = std::string_view(handed_hex_, static_cast<std::size_t>(r.ptr - handed_hex_));
      tail = "\r\n";
    }
    // The usual case: the socket takes the whole chunk at once, in one
    // gather write from here, without an operation of the reactor.
    std::size_t sent = 0;
    if constexpr (!kIsTls<Stream>) {
      if (phase_ != Phase::kClosed && pieces.size() + 2 <= kImmediatePieces) {
        std::array<iovec, kImmediatePieces> iov;
        std::size_t n = 0;
        auto add = [&](std::string_view p) {
          if (!p.empty()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
        };
        add(head);
        for (auto p : pieces) add(p);
        add(tail);
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t r = ::sendmsg(Socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) sent = static_cast<std::size_t>(r);
        if (sent == head.size() + total + tail.size()) return true;
      }
    }
    // The rest is copied (the caller's pieces may go) and written in the
    // background; a socket that failed fails this write too.
    handed_rest_.clear();
    auto keep = [&](std::string_view p) {
      const std::size_t skip = std::min(sent, p.size());
      sent -= skip;
      handed_rest_.append(p.substr(skip));
    };
    keep(head);
    for (auto p : pieces) keep(p);
    keep(tail);
    StartWrite(/*timed_here=*/false);  // the writer checks it (WriteOverdue)
    asio::async_write(stream_, asio::buffer(handed_rest_),
                      [self = Self(), done = std::move(done)](error_code ec, std::size_t) {
                        self->writing_ = false;
                        std::string().swap(self->handed_rest_);  // an idle stream holds no write buffer
                        if (ec) self->EndHanded();
                        done(!ec && self->phase_ != Phase::kClosed);
                      });
    return false;
  }

  void End() override {
    if (handed_ended_) return;
    // A client that has gone gets no last chunk: nobody would read it, and
    // the closed socket would only answer it with a reset.
    if (!handed_chunked_ || phase_ == Phase::kClosed || peer_gone_) return EndHanded();
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    StartWrite();
    asio::async_write(stream_, asio::buffer(kLastChunk.data(), kLastChunk.size()),
                      [self = Self()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || !self->handed_keep_alive_ || self->peer_gone_ || self->phase_ == Phase::kClosed ||
                            self->server_.stopping.load())
                          return self->EndHanded();
                        // The response is over and the connection stays: the
                        // next request is served as usual.
                        self->handed_ended_ = true;
                        self->handed_ = false;
                        self->handed_ctx_.Cancel();
                        self->handed_ctx_ = Context::Background();
                        asio::co_spawn(self->stream_.get_executor(), Run(self, true), asio::detached);
                      });
  }

  std::chrono::milliseconds WriteLimit() const override { return server_.options.write_timeout; }

  bool WriteOverdue(std::chrono::steady_clock::time_point now) override {
    const auto limit = server_.options.write_timeout;
    if (!writing_ || limit.count() <= 0 || phase_ == Phase::kClosed || now - write_started_ < limit) return false;
    WriteTimedOut();
    return true;
  }

 private:
  enum class Phase { kIdle, kActive, kClosed };
  class Writer;

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  tcp::socket& Socket() {
    if constexpr (kIsTls<Stream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void CloseNow() {
    phase_ = Phase::kClosed;
    error_code ec;
    if (!peer_gone_) Socket().shutdown(tcp::socket::shutdown_both, ec);  // a gone client's FIN came already
    Socket().close(ec);
    if (deadline_) deadline_->cancel();
    if (write_deadline_) write_deadline_->cancel();
  }

  // The connection's timers are made when first needed (never expiring until
  // set) and let go at a hand-over, since a handed-over stream needs none of
  // them (see Hand()).
  asio::steady_timer& TimerOf(std::unique_ptr<asio::steady_timer>& timer) {
    if (!timer) {
      timer = std::make_unique<asio::steady_timer>(stream_.get_executor());
      timer->expires_at(asio::steady_timer::time_point::max());
    }
    return *timer;
  }

  // Closes the socket `d` from now unless Disarm() comes first. One wait of
  // the timer serves many deadlines: arming sets the due time and starts a
  // wait only when none is pending for that time or earlier, and disarming
  // just clears the due time. A wait that fires finds its deadline passed
  // (the socket closes), moved later (it waits again) or gone (it ends), so
  // the requests of a busy connection cost no timer operation each.
  void ArmDeadline(std::chrono::steady_clock::duration d) {
    deadline_due_ = std::chrono::steady_clock::now() + d;
    deadline_on_ = true;
    if (deadline_waiting_ && deadline_wait_at_ <= deadline_due_) return;
    WaitDeadline();
  }
  void WaitDeadline() {
    deadline_waiting_ = true;
    deadline_wait_at_ = deadline_due_;
    const std::uint64_t gen = ++deadline_gen_;
    auto& timer = TimerOf(deadline_);
    timer.expires_at(deadline_due_);  // a wait still pending ends, replaced
    timer.async_wait([self = Self(), gen](error_code ec) {
      if (gen != self->deadline_gen_) return;
      self->deadline_waiting_ = false;
      if (ec || !self->deadline_on_ || self->phase_ == Phase::kClosed) return;
      if (std::chrono::steady_clock::now() < self->deadline_due_) return self->WaitDeadline();
      self->timed_out_ = true;
      self->CloseNow();
    });
  }
  void Disarm() { deadline_on_ = false; }

  // The response was handed over (see HandOver()); the handler's writer
  // gives it here once its head is on the wire.
  std::shared_ptr<HandedStream> Hand(bool chunked, bool keep_alive, const Context& ctx) {
    handed_ = true;
    handed_ended_ = false;
    handed_chunked_ = chunked;
    handed_keep_alive_ = keep_alive;
    handed_ctx_ = ctx;
    if (buffer_.size() == 0 && !watch_pending_) buffer_.shrink_to_fit();
    // Nothing of the request waits on a timer any more: the request
    // deadline's pending wait and the write timer's end now (a timer let go
    // cancels its wait), instead of holding the timers and their operations
    // for as long as the stream lives. Resumed serving makes them again.
    Disarm();
    if (deadline_waiting_) {
      ++deadline_gen_;
      deadline_waiting_ = false;
    }
    if (write_timer_armed_) {
      ++write_gen_;
      write_timer_armed_ = false;
    }
    deadline_.reset();
    write_deadline_.reset();
    watch_done_.reset();
    return std::shared_ptr<HandedStream>(Self(), static_cast<HandedStream*>(this));
  }

  void EndHanded() {
    if (handed_ended_) return;
    handed_ended_ = true;
    handed_ctx_.Cancel();
    handed_ctx_ = Context::Background();
    CloseNow();
    server_.Unregister(id_);
  }

  // `timed_here`: the connection's write timer watches the write (else its
  // writer does, with WriteOverdue).
  void StartWrite(bool timed_here = true) {
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    if (timed_here && server_.options.write_timeout.count() > 0 && !write_timer_armed_)
      ArmWriteTimer(write_started_ + server_.options.write_timeout);
  }

  void WriteTimedOut() {
    std::cerr << "http: write timed out after " << server_.options.write_timeout.count() << " ms: client disconnected"
              << std::endl;
    CloseNow();
  }

  // Writes all of `bufs`; false when the connection broke or the client took
  // nothing for the write limit (the connection is then closed). A write
  // costs no timer of its own: one timer per connection, armed when a write
  // starts and none is armed, checks when it fires whether the write that is
  // under way started longer than the limit ago, and else waits for that.
  template <class Buffers>
  asio::awaitable<bool> WriteAll(const Buffers& bufs) {
    // The lines written while serving (the trace line, log entries) are out
    // before the answer that follows them. The answers this thread has ready
    // in one turn share that write: one that finds lines waiting first lets
    // the others queued on the thread run (and add theirs).
    if (lines::BatchHolds()) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    lines::WriteOutBatch();
    StartWrite();
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
    writing_ = false;
    co_return !ec;
  }

  void ArmWriteTimer(std::chrono::steady_clock::time_point at) {
    write_timer_armed_ = true;
    auto& timer = TimerOf(write_deadline_);
    timer.expires_at(at);
    timer.async_wait([self = Self(), gen = write_gen_](error_code ec) {
      if (gen != self->write_gen_) return;  // stopped at a hand-over
      self->write_timer_armed_ = false;
      if (ec || self->phase_ == Phase::kClosed || !self->writing_) return;
      auto due = self->write_started_ + self->server_.options.write_timeout;
      if (std::chrono::steady_clock::now() < due) return self->ArmWriteTimer(due);
      self->WriteTimedOut();
    });
  }

  asio::awaitable<bool> WriteRaw(std::string_view a, std::string_view b = {}) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    co_return co_await WriteAll(bufs);
  }

  // A small answer of the server's own, after which the connection closes.
  asio::awaitable<void> Refuse(int code, std::string_view text, const Headers* request = nullptr) {
    std::string body = std::string(text) + "\n";
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) + "\r\n";
    if (server_.options.own_answer_headers) {
      Headers extra;
      server_.options.own_answer_headers(request ? *request : Headers(), extra);
      for (const auto& [name, value] : extra.Items()) AppendHeader(head, name, value);
    }
    AppendHeader(head, "Content-Type", "text/plain; charset=utf-8");
    AppendHeader(head, "X-Content-Type-Options", "nosniff");
    AppendHeader(head, "Date", HttpDate());
    AppendHeader(head, "Content-Length", std::to_string(body.size()));
    AppendHeader(head, "Connection", "close");
    head.append("\r\n");
    if (co_await WriteRaw(head, body)) co_await Linger();
  }

  // Half-closes and drops what the client still sends for a moment, so it
  // reads the answer instead of a reset caused by unread bytes.
  asio::awaitable<void> Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    ArmDeadline(kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await Socket().async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
    Disarm();
  }

  // The watch starts once the handler first waits (its start is queued
  // behind the handler's turn on this thread): a handler that answers without
  // waiting is over before the client could be missed, and its request costs
  // no read that finds nothing.
  void DeferWatch(const Context& ctx) {
    watch_wanted_ = true;
    peer_gone_ = false;
    asio::post(stream_.get_executor(), [self = Self(), ctx, turn = ++watch_turn_] {
      if (self->watch_wanted_ && self->watch_turn_ == turn && !self->watch_pending_) self->StartWatch(ctx);
    });
  }

  void StartWatch(const Context& ctx) {
    watch_pending_ = true;
    watch_cancelled_ = false;
    peer_gone_ = false;
    TimerOf(watch_done_).expires_at(asio::steady_timer::time_point::max());
    if (buffer_.size() == 0) buffer_.shrink_to_fit();  // the request head's buffer is not kept meanwhile
    stream_.async_read_some(
        buffer_.prepare(kWatchBytes),
        asio::bind_allocator(ExactAllocator<void>(), [self = Self(), ctx](error_code ec, std::size_t n) {
          self->watch_pending_ = false;
          if (n > 0) self->buffer_.commit(n);  // the next request, already sent
          if (ec && !self->watch_cancelled_) {
            self->peer_gone_ = true;
            ctx.Cancel();
          }
          if (self->watch_done_) self->watch_done_->cancel();
        }));
  }

  asio::awaitable<void> StopWatch() {
    watch_wanted_ = false;
    if (watch_pending_) {
      watch_cancelled_ = true;
      error_code ec;
      Socket().cancel(ec);
    }
    while (watch_pending_) co_await TimerOf(watch_done_).async_wait(kTuple);
  }

  asio::awaitable<void> Serve(bool resumed);
  asio::awaitable<bool> ReadBody(RequestParser<bhttp::empty_body>& head, Request& req);
  asio::awaitable<bool> FeedSink(BodySink& sink, std::string_view chunk) {
    if (server_.options.sink_pool) {
      Status st = co_await RunBlocking(*server_.options.sink_pool, [&sink, chunk] { return sink.Feed(chunk); });
      co_return st.ok();
    }
    co_return sink.Feed(chunk).ok();
  }

  Server::Impl& server_;
  Stream stream_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::unique_ptr<asio::steady_timer> deadline_;
  std::unique_ptr<asio::steady_timer> write_deadline_;
  std::unique_ptr<asio::steady_timer> watch_done_;
  std::uint64_t deadline_gen_ = 0;  // the pending wait's
  std::chrono::steady_clock::time_point deadline_due_;
  std::chrono::steady_clock::time_point deadline_wait_at_;  // when the pending wait fires
  bool deadline_on_ = false;
  bool deadline_waiting_ = false;
  std::chrono::steady_clock::time_point write_started_;
  bool writing_ = false;
  bool write_timer_armed_ = false;
  std::uint64_t write_gen_ = 0;  // the armed wait's
  Phase phase_ = Phase::kIdle;
  bool timed_out_ = false;
  bool watch_pending_ = false;
  bool watch_cancelled_ = false;
  bool watch_wanted_ = false;     // DeferWatch's start is still to come
  std::uint64_t watch_turn_ = 0;  // the request whose watch DeferWatch queued
  bool peer_gone_ = false;
  bool body_left_ = false;  // the request's body was refused and left unread
  // The client's address as the accept gave it (else looked up at the first
  // request): it stays the same for the connection's life.
  std::optional<ClientAddress> peer_;
  std::unique_ptr<char[]> chunk_;
  // Once handed over: the request's context (ended with the stream) and the
  // write in flight.
  bool handed_ = false;
  bool handed_chunked_ = false;
  bool handed_keep_alive_ = false;
  bool handed_ended_ = false;
  Context handed_ctx_ = Context::Background();
  std::string handed_rest_;  // what a write left for the background
  char handed_hex_[24];
};

// The response writer of one request on this connection.
template <class Stream>
class Connection<Stream>::Writer final : public StreamingWriter {
 public:
  Writer(Connection& conn, const Context& ctx, bool head_request, bool http10, bool keep_alive)
      : conn_(conn), ctx_(ctx), head_request_(head_request), http10_(http10), keep_alive_(keep_alive) {}

  Headers& Header() override { return head_.Header(); }
  void WriteHeader(int status) override {
    if (head_.Status() != 0) return;
    if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    head_.SetStatus(status);
  }
  Status Write(std::string_view data) override {
    if (head_.Status() == 0) WriteHeader(200);
    if (failed_) return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    if (!StatusAllowsBody(head_.Status()))
      return tovane::Error("http: request method or response status code does not allow body");
    if (head_request_) {
      discarded_ += data.size();
      return Ok();
    }
    pending_.append(data);
    return Ok();
  }
  bool StatusSent() const override { return head_.Status() != 0; }
  int StatusCode() const override { return head_.Status(); }
  bool Flushed() const override { return flushed_; }

  std::shared_ptr<HandedStream> HandOver() override {
    if (!flushed_ || failed_ || head_request_ || !pending_.empty() || conn_.phase_ == Phase::kClosed) return nullptr;
    if (!chunked_) keep_alive_ = false;  // the body ends when the connection closes
    return conn_.Hand(chunked_, KeepAlive(), ctx_);
  }

  asio::awaitable<Status> Flush() override {
    if (failed_) co_return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    if (head_.Status() == 0) WriteHeader(200);
    std::string head;
    if (!flushed_) {
      chunked_ = !http10_ && StatusAllowsBody(head_.Status()) && !head_request_;
      if (http10_) keep_alive_ = false;
      head = Head(head_.Status(), head_.Sent(), std::nullopt);
      flushed_ = true;
    }
    bool ok = co_await SendPending(head, false);
    if (!ok) co_return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    co_return Ok();
  }

  asio::awaitable<Status> WriteFrames(std::span<const std::string_view> pieces) override {
    if (failed_) co_return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    if (head_.Status() == 0) WriteHeader(200);
    if (!StatusAllowsBody(head_.Status()))
      co_return tovane::Error("http: request method or response status code does not allow body");
    std::string head;
    if (!flushed_) {
      chunked_ = !http10_ && !head_request_;
      if (http10_) keep_alive_ = false;
      head = Head(head_.Status(), head_.Sent(), std::nullopt);
      flushed_ = true;
    }
    if (head_request_) {
      for (auto p : pieces) discarded_ += p.size();
      co_return co_await SendPending(head, false)
          ? Ok()
          : Status(tovane::Error(ErrorKind::kUnavailable, "write: connection closed"));
    }
    std::size_t total = pending_.size();
    for (auto p : pieces) total += p.size();
    char hex[24];
    std::size_t hex_len = 0;
    if (chunked_ && total > 0) {
      auto r = std::to_chars(hex, hex + sizeof hex - 2, total, 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      hex_len = static_cast<std::size_t>(r.ptr - hex);
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size() + 4);
    if (!head.empty()) bufs.emplace_back(head.data(), head.size());
    if (hex_len) bufs.emplace_back(hex, hex_len);
    if (!pending_.empty()) bufs.emplace_back(pending_.data(), pending_.size());
    for (auto p : pieces)
      if (!p.empty()) bufs.emplace_back(p.data(), p.size());
    if (hex_len) bufs.emplace_back("\r\n", 2);
    bool ok = bufs.empty() || co_await conn_.WriteAll(bufs);
    pending_.clear();
    if (!ok) {
      failed_ = true;
      co_return tovane::Error(ErrorKind::kUnavailable, "write: connection closed");
    }
    co_return Ok();
  }

  // Sends the whole response (not flushed) or its end (flushed).
  asio::awaitable<bool> Finish() {
    if (failed_) co_return false;
    if (flushed_) co_return co_await SendPending({}, true);
    int status = head_.Status() ? head_.Status() : 200;
    Headers& h = head_.Sent();
    std::optional<std::size_t> length;
    if (StatusAllowsBody(status)) {
      std::size_t size = head_request_ ? discarded_ : pending_.size();
      if (size > 0 && !h.Has("Content-Type")) h.Set("Content-Type", "text/plain; charset=utf-8");
      length = size;
    }
    std::string head = Head(status, h, length);
    flushed_ = true;
    bool ok = co_await conn_.WriteRaw(head, pending_);
    pending_.clear();
    if (!ok) failed_ = true;
    co_return ok;
  }

  // The answer when the handler failed before anything went out, with the
  // server's own-answer headers for `request`.
  void ResetForFailure(const Headers& request) {
    head_.Reset();
    if (conn_.server_.options.own_answer_headers) conn_.server_.options.own_answer_headers(request, head_.Sent());
    pending_.clear();
    discarded_ = 0;
    keep_alive_ = false;
    Error(*this, "internal server error", 500);
  }

  bool KeepAlive() const { return keep_alive_ && !failed_; }
  void NoKeepAlive() { keep_alive_ = false; }

 private:
  std::string Head(int status, Headers& h, std::optional<std::size_t> length) {
    const std::string* connection = h.Find("Connection");
    if (connection && Headers::Same(*connection, "close")) keep_alive_ = false;
    if (conn_.server_.stopping.load()) keep_alive_ = false;
    std::size_t size = 160;  // the status line and the server's own fields
    for (const auto& [name, value] : h.Items()) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status)).append(" ").append(StatusText(status)).append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : h.Items()) {
      if (Headers::Same(name, "Content-Length") || Headers::Same(name, "Transfer-Encoding")) continue;
      if (Headers::Same(name, "Connection")) continue;
      if (Headers::Same(name, "Date")) has_date = true;
      AppendHeader(out, name, value);
    }
    if (!has_date) AppendHeader(out, "Date", HttpDate());
    if (length) AppendHeader(out, "Content-Length", std::to_string(*length));
    if (chunked_) AppendHeader(out, "Transfer-Encoding", "chunked");
    if (!keep_alive_) {
      AppendHeader(out, "Connection", "close");
    } else if (connection) {
      AppendHeader(out, "Connection", *connection);
    } else if (http10_) {
      AppendHeader(out, "Connection", "keep-alive");
    }
    out.append("\r\n");
    return out;
  }

  asio::awaitable<bool> SendPending(std::string_view head, bool last) {
    std::string frame_head, frame_tail;
    std::string_view body = pending_;
    if (chunked_) {
      if (!body.empty()) {
        char hex[20];
        auto r = std::to_chars(hex, hex + sizeof hex, body.size(), 16);
        frame_head.assign(hex, r.ptr).append("\r\n");
        frame_tail = "\r\n";
      }
      if (last) frame_tail.append("0\r\n\r\n");
    }
    std::array<asio::const_buffer, 4> bufs{
        asio::buffer(head.data(), head.size()), asio::buffer(frame_head.data(), frame_head.size()),
        asio::buffer(body.data(), body.size()), asio::buffer(frame_tail.data(), frame_tail.size())};
    if (asio::buffer_size(bufs) == 0) co_return true;
    bool ok = co_await conn_.WriteAll(bufs);
    pending_.clear();
    if (!ok) failed_ = true;
    co_return ok;
  }

  Connection& conn_;
  const Context ctx_;
  const bool head_request_;
  const bool http10_;
  bool keep_alive_;
  ResponseHead head_;
  std::string pending_;
  std::size_t discarded_ = 0;
  bool flushed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::Serve(bool resumed) {
  const auto& opts = server_.options;
  if constexpr (kIsTls<Stream>) {
    if (!resumed) {
      ArmDeadline(opts.header_timeout);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      Disarm();
      if (ec) co_return;
    }
  }
  for (;;) {
    if (server_.stopping.load() || phase_ == Phase::kClosed) co_return;
    phase_ = Phase::kIdle;
    ArmDeadline(opts.header_timeout);
    // The head's fields live in this room (part of the connection's
    // coroutine, so a connection handed over to a long response keeps none
    // of it); a head larger than the room takes the rest from the heap.
    alignas(std::max_align_t) std::byte field_room[kFieldRoom];
    std::pmr::monotonic_buffer_resource field_memory(field_room, sizeof field_room);
    RequestParser<bhttp::empty_body> head(std::piecewise_construct, std::make_tuple(),
                                          std::make_tuple(FieldAlloc(&field_memory)));
    head.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    head.body_limit(boost::none);  // the body's limit is the route's, checked below
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, head, kTuple);
    if (ec) {
      Disarm();
      if (timed_out_ || phase_ == Phase::kClosed || ec == bhttp::error::end_of_stream ||
          ec == bhttp::error::partial_message || ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
        co_return;
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431, "431 Request Header Fields Too Large");
      } else {
        co_await Refuse(400, "400 Bad Request");
      }
      co_return;
    }
    phase_ = Phase::kActive;
    auto& msg = head.get();
    {
      std::vector<std::string_view> codings;
      bool has_length = false;
      for (const auto& field : msg) {
        if (field.name() == bhttp::field::transfer_encoding)
          codings.emplace_back(field.value().data(), field.value().size());
        has_length = has_length || field.name() == bhttp::field::content_length;
      }
      switch (TransferFraming(codings, has_length, msg.version() < 11)) {
        case Framing::kFaulty:
          Disarm();
          co_await Refuse(400, "400 Bad Request: invalid transfer coding");
          co_return;
        case Framing::kUnsupported:
          Disarm();
          co_await Refuse(501, "501 Not Implemented: unsupported transfer coding");
          co_return;
        case Framing::kNoCoding:
        case Framing::kChunked:
          break;
      }
    }

    Request req{.ctx = server_.base};
    if (!peer_) {
      error_code rec;
      auto ep = Socket().remote_endpoint(rec);
      if (!rec) peer_.emplace(ClientAddress{ep.address().to_string(), ep.port()});
    }
    if (peer_) req.client = *peer_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    if (!SplitTarget(req.target, req)) {
      Disarm();
      co_await Refuse(400, "400 Bad Request: invalid request target");
      co_return;
    }
    const bool head_request = msg.method() == bhttp::verb::head;
    const bool http10 = msg.version() == 10;
    const bool keep_alive = msg.keep_alive();
    body_left_ = false;
    // Made before the body: a sink may leave values in the request's context.
    Context ctx = server_.base.WithCancel();
    req.ctx = ctx;
    bool body_ok = co_await ReadBody(head, req);  // moves from `head`
    Disarm();
    if (!body_ok) co_return;  // answered or gone

    Writer writer(*this, ctx, head_request, http10, keep_alive && !body_left_);
    // What is left of a refused body is still arriving: the watch would
    // take it for the client's next request or for the client going away.
    if (!body_left_) DeferWatch(ctx);
    std::string fault;
    try {
      co_await server_.handler(writer, req);
    } catch (const std::exception& e) {
      fault = e.what();
      if (fault.empty()) fault = "exception";
    } catch (...) {
      fault = "unknown fault";
    }
    // A handed-over response lives on without this coroutine: its socket,
    // its watch and its context belong to the HandedStream now.
    if (handed_) co_return;
    ctx.Cancel();
    co_await StopWatch();
    if (phase_ == Phase::kClosed) co_return;
    if (!fault.empty()) {
      error_code rec;
      auto remote = Socket().remote_endpoint(rec);
      std::cerr << "http: panic serving "
                << (rec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port())) << ": "
                << fault << std::endl;
      if (writer.Flushed()) co_return;  // the client sees a cut-off response
      writer.ResetForFailure(req.headers);
      co_await writer.Finish();
      co_return;
    }
    if (!co_await writer.Finish()) co_return;
    if (body_left_) {
      co_await Linger();
      co_return;
    }
    if (!writer.KeepAlive() || peer_gone_) co_return;
  }
}

// Reads the body into req.body or the route's sink. False when the request
// was answered here (413, 400) or the connection broke.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::ReadBody(RequestParser<bhttp::empty_body>& head, Request& req) {
  const auto& opts = server_.options;
  auto& msg = head.get();
  std::optional<StreamBody> streamed;
  if (opts.streaming_body) streamed = opts.streaming_body(req.path);
  const std::size_t limit = streamed ? streamed->max_bytes : opts.max_body_bytes;

  bool has_body = head.chunked() || (head.content_length() && *head.content_length() > 0);
  if (head.content_length() && *head.content_length() > limit) {
    Disarm();
    co_await Refuse(413, "request body too large", &req.headers);
    co_return false;
  }
  // An upload's sink sees the headers first: a body it refuses is never
  // asked for (no 100 Continue) and never read.
  std::unique_ptr<BodySink> sink = streamed && streamed->make_sink ? streamed->make_sink(req) : nullptr;
  auto refuse_rest = [&]() -> asio::awaitable<bool> {
    if (server_.options.sink_pool) {
      co_await RunBlocking(*server_.options.sink_pool, [&sink, &req] { sink->Finish(req); });
    } else {
      sink->Finish(req);
    }
    req.body_refused = true;
    body_left_ = true;
    co_return true;
  };
  if (sink && sink->Refused()) co_return co_await refuse_rest();

  if (has_body && msg.version() >= 11) {
    auto expect = msg[bhttp::field::expect];
    if (Headers::Same(std::string_view(expect.data(), expect.size()), "100-continue")) {
      if (!co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }
  }

  auto body_error = [&](const error_code& ec) -> asio::awaitable<bool> {
    Disarm();
    if (ec == bhttp::error::body_limit) {
      co_await Refuse(413, "request body too large", &req.headers);
    } else if (!timed_out_ && phase_ != Phase::kClosed && ec != bhttp::error::partial_message &&
               ec != asio::error::eof && ec != asio::error::connection_reset && ec != bhttp::error::end_of_stream &&
               ec != asio::ssl::error::stream_truncated) {
      co_await Refuse(400, "400 Bad Request", &req.headers);
    }
    co_return false;
  };

  if (!streamed) {
    RequestParser<bhttp::string_body> parser(std::move(head));
    parser.body_limit(limit);
    ArmDeadline(opts.header_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
    if (ec) co_return co_await body_error(ec);
    req.body = std::move(parser.get().body());
    co_return true;
  }

  if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
  RequestParser<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(limit);
  bool feeding = sink != nullptr;
  while (!parser.is_done()) {
    parser.get().body().data = chunk_.get();
    parser.get().body().size = kBodyChunk;
    ArmDeadline(opts.header_timeout);  // a pause in the body
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return co_await body_error(ec);
    std::size_t got = kBodyChunk - parser.get().body().size;
    if (feeding && got > 0) {
      feeding = co_await FeedSink(*sink, std::string_view(chunk_.get(), got));
      if (!feeding && sink->Refused()) co_return co_await refuse_rest();
    }
  }
  if (sink) {
    if (server_.options.sink_pool) {
      co_await RunBlocking(*server_.options.sink_pool, [&sink, &req] { sink->Finish(req); });
    } else {
      sink->Finish(req);
    }
  }
  co_return true;
}

// Registers the connection with the server and starts its coroutine.
template <class Stream>
void Spawn(Server::Impl& server, Stream stream, const tcp::endpoint& peer) {
  std::uint64_t id = server.next_id.fetch_add(1);
  auto conn = std::make_shared<Connection<Stream>>(server, std::move(stream), id, peer);
  server.Register(id, conn);
  asio::co_spawn(conn->Executor(), Connection<Stream>::Run(conn), asio::detached);
}
}  // namespace tovane::http::connection
