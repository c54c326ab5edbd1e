// A stand-in Telegram Bot API server on loopback for tests: records every
// request and answers from a script. Thread-safe; one accept thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovane::testing_support {

// Headers are not kept: request_line runs to the first CRLF and body starts after the blank line.
struct Recorded {
  std::string request_line;
  std::string body;
};

// Answers each request with the next scripted status and body; a status of 0
// accepts the connection and never answers.
class StandInBotApi {
 public:
  // Port 0 lets the system pick a free port, which getsockname reads back for Base(). The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns.
  explicit StandInBotApi(std::vector<std::pair<int, std::string>> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends Run. The join comes before
  // the loop because Run appends to hung_ without a lock.
  ~StandInBotApi() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : hung_) close(c);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can index it while the thread goes on
  // recording.
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return recorded_;
  }
  // Waits until at least `n` requests arrived; false after `limit`.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return recorded_.size() >= n; });
  }

 private:
  void Run() {
    // One connection carries one request, so i is also the index into the script.
    for (std::size_t i = 0;; ++i) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // npos means the end of the headers has not been seen yet.
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          auto cl = data.find("Content-Length: ");
          // Skips the 16 characters of "Content-Length: "; stoul stops at the CR. With the blank
          // line found at 100 and a length of 25, need is 100 + 4 + 25 = 129 bytes. Without the
          // header the request ends at the blank line.
          std::size_t length = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
          need = end + 4 + length;
        }
        if (need != std::string::npos && data.size() >= need) break;
      }
      Recorded r;
      r.request_line = data.substr(0, data.find("\r\n"));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) r.body = data.substr(end + 4);
      {
        // Recorded before the reply is written, so a client that has its answer will find the
        // request in Requests().
        std::lock_guard lk(mu_);
        recorded_.push_back(r);
      }
      cv_.notify_all();
      // Once the script runs out, further requests get a 200.
      auto [status, body] = i < script_.size() ? script_[i] : std::pair<int, std::string>{200, R"({"ok":true})"};
      if (status == 0) {
        // Kept open so that the client meets silence, not a closed connection; the destructor
        // closes it.
        hung_.push_back(c);
        continue;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) +
                         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  std::vector<std::pair<int, std::string>> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> recorded_;
  std::vector<int> hung_;
};

}  // namespace tovane::testing_support
