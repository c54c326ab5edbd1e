/*
 * Runs a real server on a background thread and speaks to it over a plain loopback socket, so
 * tests can check the exact bytes and timing of HTTP answers. On the client side every received
 * byte enters through Fill into raw_; ReadHead cuts the head off it, and the body then stays in
 * raw_ or, when chunked, is decoded into body_. ReadHead has to come before ReadBodyUntil, because
 * it sets the framing and clears the previous body. A separate helper redirects a file descriptor
 * into a temporary file so that a test can read what was written to it.
 */
#include "http_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tovane::http::testing {

namespace {
using Clock = std::chrono::steady_clock;

bool SameName(std::string_view a, std::string_view b) { return Headers::Same(a, b); }
}  // namespace

TestServer::TestServer(Handler handler, ServerOptions options) {
  if (options.address.empty()) options.address = "127.0.0.1";
  if (options.io_threads == 0) options.io_threads = 2;
  auto s = Server::Listen(std::move(options), std::move(handler));
  if (!s) throw std::runtime_error("test server: " + s.error().message);
  // server_ must be set before the thread starts, since the thread calls Serve through it.
  server_ = std::move(*s);
  thread_ = std::thread([this] {
    Status st = server_->Serve();
    // The lock is taken only after Serve has returned, so ServeResult can be called while the
    // server runs and gives nullopt until then.
    std::lock_guard lk(mu_);
    result_ = st;
  });
}

TestServer::~TestServer() { (void)Stop(2000ms); }

// Shutdown comes before the join because the thread ends only when Serve returns. Once joined,
// result_ is set. The joinable check lets the destructor call this again after a test already has.
Status TestServer::Stop(std::chrono::milliseconds grace) {
  Status st = server_->Shutdown(grace);
  if (thread_.joinable()) thread_.join();
  return st;
}

std::optional<Status> TestServer::ServeResult() {
  std::lock_guard lk(mu_);
  return result_;
}

// Gives the first match only; HeaderCount shows whether a name was repeated.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return std::nullopt;
}

int Response::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) ++n;
  return n;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does at most one poll and one recv. False means either that time ran out or that the stream
// ended; only eof_ tells the two apart, and WaitClosed relies on that.
bool RawClient::Fill(Clock::time_point until) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // A negative timeout would make poll wait forever; zero still picks up bytes that have already
  // arrived.
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  if (in_body_ && chunked_) DecodeChunks();
  return true;
}

// Moves each complete chunk from raw_ to body_ and leaves a partial one for the next Fill.
void RawClient::DecodeChunks() {
  while (!body_ended_) {
    auto eol = raw_.find("\r\n");
    if (eol == std::string::npos) return;
    std::size_t size = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
    if (size == 0) {
      if (raw_.size() < eol + 4) return;  // "0\r\n\r\n"
      raw_.erase(0, eol + 4);
      body_ended_ = true;
      return;
    }
    // For "5\r\nhello\r\n", eol is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be present; the
    // data starts at offset 3.
    if (raw_.size() < eol + 2 + size + 2) return;
    body_.append(raw_, eol + 2, size);
    raw_.erase(0, eol + 2 + size + 2);
  }
}

std::optional<Response> RawClient::ReadHead(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return std::nullopt;
  }
  std::string head = raw_.substr(0, end);
  // Whatever arrived behind the blank line stays in raw_ as the start of the body.
  raw_.erase(0, end + 4);
  Response r;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, giving status 404 and reason "Not Found".
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  r.version = line.substr(0, sp1);
  r.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  auto te = r.Header("Transfer-Encoding");
  r.chunked = te && *te == "chunked";
  in_body_ = true;
  chunked_ = r.chunked;
  body_.clear();
  body_ended_ = false;
  // Chunks may have come in the same read as the head. Fill decodes only when new bytes arrive, so
  // without this call a body already complete would be waited for in vain.
  if (chunked_) DecodeChunks();
  return r;
}

// Returns all the body gathered since the head, even if the needle never came before the limit or
// the end of the stream.
std::string RawClient::ReadBodyUntil(std::string_view needle, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
  }
  while (body_.find(needle) == std::string::npos && !body_ended_) {
    if (!Fill(until)) break;
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
    }
  }
  return body_;
}

std::optional<Response> RawClient::ReadResponse(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto r = ReadHead(limit);
    if (!r) return std::nullopt;
    if (r->status >= 100 && r->status < 200) continue;  // interim answer
    bool no_body = r->status == 204 || r->status == 304;
    if (r->chunked) {
      while (!body_ended_)
        if (!Fill(until)) return std::nullopt;
      r->body = body_;
    } else if (auto cl = r->Header("Content-Length")) {
      std::size_t n = std::stoul(*cl);
      while (raw_.size() < n)
        if (!Fill(until)) return std::nullopt;
      r->body = raw_.substr(0, n);
      raw_.erase(0, n);
    } else if (!no_body) {
      // With no length given, the body runs until the peer closes, or until the limit passes.
      while (Fill(until)) {
      }
      r->body = raw_;
      raw_.clear();
    }
    // Stops Fill from decoding the bytes of the next response's head as chunks.
    in_body_ = false;
    return r;
  }
}

bool RawClient::WaitClosed(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!eof_) {
    // Bytes that arrive while waiting are kept, and the loop goes on until the stream ends.
    if (!Fill(until) && !eof_) return false;
  }
  return true;
}

bool RawClient::AnyBytesWithin(std::chrono::milliseconds limit) {
  std::size_t before = raw_.size() + body_.size();
  Fill(Clock::now() + limit);
  return raw_.size() + body_.size() > before;
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST or PUT with an empty body still states "Content-Length: 0"; a GET without a body has no
  // such header.
  if (!body.empty() || method == "POST" || method == "PUT")
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

StdoutCapture::StdoutCapture(int fd_to_capture) : fd_(fd_to_capture) {
  // Text buffered earlier must reach the old target before the descriptor is switched, or it would
  // land in the capture.
  std::fflush(stdout);
  std::cerr.flush();
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovane-stdout-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // Keeps a duplicate of the original target, which dup2 is about to replace, for the destructor
  // to put back.
  saved_ = ::dup(fd_);
  ::dup2(fd, fd_);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  // Flushed before restoring, so captured text still in the buffer does not spill onto the real
  // output.
  std::fflush(stdout);
  ::dup2(saved_, fd_);
  ::close(saved_);
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove(path_, ec);
}

std::string StdoutCapture::Text() {
  std::fflush(stdout);
  // Opens the file by path with its own read position, so the capture goes on undisturbed and Text
  // can be called repeatedly, each time returning everything so far.
  std::ifstream in(path_);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

}  // namespace tovane::http::testing
