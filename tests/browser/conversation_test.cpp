// A real browser holds a whole conversation with the backend: headless
// Chromium opens a page served by a small static server of this test on a
// loopback port of its own, so the page is cross-origin to the backend as on
// a real site. The page's script creates a ticket with fetch, takes the
// refreshed token from the response header, follows the ticket's stream with
// EventSource (token in the query), posts a message with fetch and shows each
// message in the DOM when it arrives. Once the posted message has arrived it
// posts what it saw to the static server's /result, which the test reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.hpp"
#include "jwt/jwt.hpp"
#include "support/chromium.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tovane::browser {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

using testing_support::TempDir;

// The page's static server: GET / answers the page, POST /result keeps the
// body as the page's report, anything else is 404. One request per
// connection, served on one thread of its own; Stop() (and the destructor)
// ends that thread. Result() is safe from any thread.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // a free port
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listen_fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      close(listen_fd_);
      throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() { Stop(); }

  std::uint16_t Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The page's report, once it has come; nullopt until then.
  std::optional<std::string> Result() {
    std::lock_guard lk(mu_);
    return result_;
  }
  // Waits at most `limit` for the report.
  std::optional<std::string> WaitResult(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
    return result_;
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard lk(mu_);
    return request_lines_;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    char b = 1;
    (void)!write(stop_pipe_[1], &b, 1);
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }

  // Reads into `data` until `done(data)` or 5 s without progress; false on
  // end, error or the stop signal.
  bool ReadUntil(int fd, std::string& data, const std::function<bool(const std::string&)>& done) {
    while (!done(data)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, 5000) <= 0 || fds[1].revents) return false;
      char buf[8192];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Handle(int fd) {
    std::string data;
    if (!ReadUntil(fd, data, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; })) return;
    const std::size_t head_end = data.find("\r\n\r\n") + 4;
    const std::string request_line = data.substr(0, data.find("\r\n"));
    std::size_t content_length = 0;
    {
      std::istringstream head(data.substr(0, head_end));
      std::string line;
      while (std::getline(head, line)) {
        std::string lower = line;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("content-length:", 0) == 0) content_length = std::stoul(line.substr(15));
      }
    }
    if (!ReadUntil(fd, data, [&](const std::string& d) { return d.size() >= head_end + content_length; })) return;
    const std::string body = data.substr(head_end, content_length);
    {
      std::lock_guard lk(mu_);
      request_lines_.push_back(request_line);
    }

    std::string status = "404 Not Found", type = "text/plain", answer = "not found\n";
    if (request_line.rfind("GET / ", 0) == 0) {
      status = "200 OK";
      type = "text/html; charset=utf-8";
      answer = page_;
    } else if (request_line.rfind("POST /result ", 0) == 0) {
      status = "204 No Content";
      answer.clear();
    }
    std::string out =
        "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
        "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.size()) +
        "\r\n\r\n" + answer;
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (request_line.rfind("POST /result ", 0) == 0) {
      std::lock_guard lk(mu_);
      if (!result_) result_ = body;
      cv_.notify_all();
    }
  }

  std::string page_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> result_;
  std::vector<std::string> request_lines_;
};

// Headless Chromium on one URL, in a process group of its own. Everything it
// writes stays in one fresh folder: the profile, its home, cache and
// temporary files (HOME, XDG_*, TMPDIR point there) and its output log. The
// destructor asks it to end (SIGTERM, at most 5 s), then kills the whole
// group, reaps every process of it (this process becomes their subreaper, so
// helpers that outlive their parent come back to it) and removes the folder.
// Used from the test's thread only.
class Chromium {
 public:
  Chromium(const std::string& binary, const std::string& url) : home_("tovane-chromium") {
    log_ = home_.path() / "chromium.log";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> env = testing_support::ChromiumEnvironment(home_.path());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = testing_support::ChromiumCommand(binary, home_.path(), {}, url);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }

  ~Chromium() {
    if (!Exited()) {
      // SIGTERM lets it remove what it made; its pidfd turns readable when it
      // has ended.
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      kill(pid_, SIGTERM);
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, 5000);
        close(pidfd);
      }
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
  }

  // True once the browser's main process has ended (its helpers may live on
  // until the destructor).
  bool Exited() {
    if (exited_) return true;
    int status = 0;
    exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return exited_;
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

 private:
  TempDir home_;
  std::filesystem::path log_;
  pid_t pid_ = 0;
  bool exited_ = false;
};

// The test page. The backend's address, the visitor's token and the two
// message texts are put in as JSON literals.
std::string Page(const std::string& backend, const std::string& token, const std::string& first,
                 const std::string& second) {
  std::string script = R"JS(
const backend = BACKEND, token = TOKEN, firstText = FIRST, secondText = SECOND;
const list = document.getElementById('messages');
const report = { frames: [] };
let reported = false, sending = null;
function finish(extra) {
  if (reported) return;
  reported = true;
  Object.assign(report, extra);
  report.shown = Array.from(list.children, (li) => li.textContent);
  report.markup = Array.from(list.children, (li) => li.children.length);
  fetch('/result', { method: 'POST', body: JSON.stringify(report) });
}
async function run() {
  const created = await fetch(backend + '/support/create', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token },
    body: JSON.stringify({ Title: 'Printer on fire', Message: firstText }),
  });
  report.createStatus = created.status;
  report.refreshed = created.headers.get('Authorization') || '';
  const createdBody = await created.text();
  if (created.status !== 200 || !report.refreshed) return finish({ error: 'ticket not created: ' + createdBody });
  report.ticket = JSON.parse(createdBody).Ticket;

  const source = new EventSource(backend + '/support/ticket?Authorization=' +
      encodeURIComponent(report.refreshed) + '&ticket=' + encodeURIComponent(report.ticket));
  source.onmessage = (e) => {
    report.frames.push(e.data);
    let m;
    try { m = JSON.parse(e.data); } catch (err) { source.close(); return finish({ error: 'frame is no message: ' + e.data }); }
    const li = document.createElement('li');
    li.textContent = m.message;
    list.appendChild(li);
    if (report.frames.length === 1) {
      // The replayed first message is on screen: now say something live.
      sending = fetch(backend + '/support/send', {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + report.refreshed },
        body: JSON.stringify({ message: secondText, ticket: report.ticket }),
      }).then(async (sent) => {
        report.sendStatus = sent.status;
        report.sendBody = await sent.text();
      });
    }
    if (m.message === secondText) {
      source.close();
      Promise.resolve(sending).then(() => finish({}), (err) => finish({ error: 'send failed: ' + err }));
    }
  };
  source.onerror = () => { source.close(); finish({ error: 'stream failed, readyState ' + source.readyState }); };
}
run().catch((err) => finish({ error: 'script failed: ' + err }));
)JS";
  auto put = [&](const std::string& name, const std::string& value) {
    script.replace(script.find(name), name.size(), bj::serialize(bj::value(value)));
  };
  put("BACKEND", backend);
  put("TOKEN", token);
  put("FIRST", first);
  put("SECOND", second);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>support</title></head>\n"
         "<body><ul id=\"messages\"></ul>\n<script>" +
         script + "</script></body></html>\n";
}

std::vector<std::string> Strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

TEST(Browser, CrossOriginPageHoldsAConversation) {
  const auto chromium_binary = testing_support::FindChromium();
  if (!chromium_binary) GTEST_SKIP() << "chromium is not installed";
  e2e::Backend backend;
  const std::string token = e2e::Backend::AnonymousToken();
  const std::string first = "My printer is on fire";
  const std::string second = "Still burning <b>now</b> & then";
  PageServer pages(Page(backend.Url(""), token, first, second));

  std::optional<std::string> result;
  {
    Chromium chromium(*chromium_binary, pages.Origin() + "/");
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!result && std::chrono::steady_clock::now() < until && !chromium.Exited()) {
      result = pages.WaitResult(250ms);
    }
    if (!result) {
      std::string seen;
      for (const auto& l : pages.RequestLines()) seen += l + "; ";
      FAIL() << "the page reported nothing (exited: " << chromium.Exited() << "); page server saw: " << seen
             << "\nchromium log:\n"
             << chromium.Log();
    }
  }  // Chromium is killed and its profile removed here.
  pages.Stop();

  SCOPED_TRACE("page report: " + *result);
  boost::system::error_code parse_error;
  bj::value report = bj::parse(*result, parse_error);
  ASSERT_FALSE(parse_error) << parse_error.message();
  ASSERT_TRUE(report.is_object());
  const bj::object& r = report.as_object();
  ASSERT_FALSE(r.contains("error"));
  for (const char* key : {"createStatus", "sendStatus", "sendBody", "refreshed", "ticket", "frames", "shown", "markup"})
    ASSERT_TRUE(r.contains(key)) << "the report lacks " << key;
  EXPECT_EQ(r.at("createStatus").as_int64(), 200);
  EXPECT_EQ(r.at("sendStatus").as_int64(), 200);
  EXPECT_EQ(r.at("sendBody").as_string(), "null\n");

  // The token the page read from the response header is a refreshed token of
  // the same session.
  auto original = jwt::Decode(token);
  auto refreshed = jwt::Decode(std::string(r.at("refreshed").as_string()));
  ASSERT_TRUE(original.ok());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
  EXPECT_EQ(refreshed->GetSessionID(), original->GetSessionID());
  EXPECT_TRUE(refreshed->GetUserID().empty());

  // The stream gave the replayed first message, then the posted one, each
  // once and both of this ticket; the page showed them as text, not markup.
  const std::string ticket(r.at("ticket").as_string());
  EXPECT_EQ(ticket.size(), 20u);
  auto frames = Strings(r.at("frames"));
  ASSERT_EQ(frames.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& f : frames) {
    auto m = bj::parse(f).as_object();
    texts.emplace_back(m.at("message").as_string());
    EXPECT_EQ(m.at("ticket_id").as_string(), ticket) << f;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{first, second}));
  EXPECT_NE(frames[1].find(R"(\u003cb\u003enow\u003c/b\u003e \u0026 then)"), std::string::npos) << frames[1];
  EXPECT_EQ(Strings(r.at("shown")), (std::vector<std::string>{first, second}));
  for (const auto& children : r.at("markup").as_array()) EXPECT_EQ(children.as_int64(), 0);

  // What the page saw is what the backend stored.
  const std::string manager = e2e::Backend::UserToken(backend.MakeUser("manager"));
  auto stored = e2e::Request("POST", backend.Url("/support/getMessages"), {"Authorization: Bearer " + manager},
                             bj::serialize(bj::object{{"ticket", ticket}, {"amt", 0}}));
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::vector<std::string> stored_texts;
  const bj::value stored_messages = bj::parse(stored.body);
  for (const auto& m : stored_messages.as_array()) stored_texts.emplace_back(m.at("message").as_string());
  std::sort(stored_texts.begin(), stored_texts.end());
  std::vector<std::string> expected{first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored_texts, expected);
}

}  // namespace
}  // namespace tovane::browser
