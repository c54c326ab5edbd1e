// The Bot API client against a stand-in Bot API server on loopback that
// records every request and answers from a script.
#include "telegram/bot_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace tovane::telegram {
namespace {

struct Recorded {
  std::string request_line;
  std::string body;
};

// Answers each request with the next scripted status and body; a status of 0
// accepts the connection and never answers.
class StandInBotApi {
 public:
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
  ~StandInBotApi() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : hung_) close(c);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return recorded_;
  }

 private:
  void Run() {
    for (std::size_t i = 0;; ++i) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          auto cl = data.find("Content-Length: ");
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
        std::lock_guard lk(mu_);
        recorded_.push_back(r);
      }
      auto [status, body] = i < script_.size() ? script_[i] : std::pair<int, std::string>{200, R"({"ok":true})"};
      if (status == 0) {
        hung_.push_back(c);
        continue;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  std::vector<std::pair<int, std::string>> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> recorded_;
  std::vector<int> hung_;
};

constexpr const char* kToken = "123456:SECRET-bot-token";

TEST(BotApi, SendsExactlyTheChatAndTheTextToSendMessage) {
  StandInBotApi api({{200, R"({"ok":true,"result":{}})"}});
  auto n = MakeBotApiNotifier(api.Base(), kToken);
  const std::string text = "Поступило новое сообщение от пользователя 42 с почтой a@b.c";
  ASSERT_TRUE(n->SendMessage(Context::Background(), -100123, text).ok());
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, std::string("POST /bot") + kToken + "/sendMessage HTTP/1.1");
  auto body = boost::json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("chat_id").to_number<std::int64_t>(), -100123);
  EXPECT_EQ(body.at("text").as_string(), text);
}

TEST(BotApi, FailuresComeBackAsErrorsWithoutTheToken) {
  StandInBotApi api({{401, std::string(R"({"ok":false,"description":"Unauthorized for )") + kToken + "\"}"}, {0, ""}});
  auto n = MakeBotApiNotifier(api.Base() + "/", kToken, std::chrono::milliseconds(300));
  auto refused = n->SendMessage(Context::Background(), 1, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
  auto hung = n->SendMessage(Context::Background(), 1, "x");  // the server never answers
  ASSERT_FALSE(hung.ok());
  auto unreachable = MakeBotApiNotifier("http://127.0.0.1:1", kToken)->SendMessage(Context::Background(), 1, "x");
  ASSERT_FALSE(unreachable.ok());
  for (const auto* e : {&refused, &hung, &unreachable})
    EXPECT_EQ(e->error().message.find("SECRET"), std::string::npos) << e->error().message;
}

TEST(Scrub, ReplacesEveryOccurrence) {
  EXPECT_EQ(Scrub("a tok b tok", "tok"), "a *** b ***");
  EXPECT_EQ(Scrub("nothing", ""), "nothing");
}

}  // namespace
}  // namespace tovane::telegram
