// The attachment route through HTTP, with the attachment folder and with the
// S3 test server (when the suite has one: TQ_TEST_S3_*): who gets a file,
// what a download carries, and that a large object goes out as the client
// takes it instead of being read whole first.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "e2e/backend.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FilePart {
  std::string field;
  std::string filename;
  std::string type;
  std::string content;
};

// `s` for a query value, by libcurl (all but the unreserved characters
// percent-encoded).
std::string Encode(const std::string& s) {
  char* escaped = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

class FileRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "s3" && TestS3::FromEnvironment().endpoint.empty())
      GTEST_SKIP() << "no S3 test server (TQ_TEST_S3_ENDPOINT)";
    b_ = BackendWithBlob(GetParam());
    manager_ = Backend::UserToken(b_->MakeUser("manager"));
  }

  std::string Create(const std::string& token) {
    auto r = Request("POST", b_->Url("/support/create"), {"Authorization: Bearer " + token},
                     R"({"Title":"files","Message":"see attached"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(bj::parse(r.body).as_object().at("Ticket").as_string());
  }

  // Uploads the files as one message; the stored message.
  bj::object Upload(const std::string& token, const std::string& ticket, const std::vector<FilePart>& files,
                    const std::string& route = "/support/sendFiles") {
    const std::string boundary = "file-route-boundary-51c";
    std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ticket\"\r\n\r\n" + ticket + "\r\n";
    for (const auto& f : files) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" +
              f.filename + "\"\r\n";
      if (!f.type.empty()) body += "Content-Type: " + f.type + "\r\n";
      body += "\r\n" + f.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    auto r =
        Request("POST", b_->Url(route),
                {"Authorization: Bearer " + token, "Content-Type: multipart/form-data; boundary=" + boundary}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto list = Request("POST", b_->Url("/support/getMessages"), {"Authorization: Bearer " + manager_},
                        R"({"amt":0,"ticket":")" + ticket + "\"}");
    EXPECT_EQ(list.status, 200) << list.body;
    return bj::parse(list.body).as_array().back().as_object();
  }

  std::string FileUrl(const std::string& ticket, const std::string& name, const std::string& token) {
    std::string url = b_->Url("/support/file?ticket=" + Encode(ticket) + "&name=" + Encode(name));
    if (!token.empty()) url += "&Authorization=" + Encode(token);
    return url;
  }

  std::unique_ptr<Backend> b_;
  std::string manager_;
};

TEST_P(FileRoute, OwnerAndStaffGetTheFileOthersAreRefused) {
  const std::string owner = Backend::AnonymousToken();
  const std::string ticket = Create(owner);
  const std::string member_id = b_->MakeUser("user");
  const std::string member = Backend::UserToken(member_id);
  const std::string member_ticket = Create(member);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01\x02 pixels", 10);
  bj::object msg =
      Upload(owner, ticket,
             {{"shot.png", "Экран 1.png", "image/png", png}, {"notes.txt", "notes.txt", "text/plain", "a\nb\n"}});
  const auto& files = msg.at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  // The message keeps the files' own names and types beside the object names.
  const auto& attachments = msg.at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 2u);
  // Uploads run in parallel: the message names the fields in the order they finished.
  const std::string fields(msg.at("message").as_string());
  EXPECT_TRUE(fields == "shot.png, notes.txt" || fields == "notes.txt, shot.png") << fields;
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(attachments[i].at("object"), files[i]);
  std::map<std::string, std::string> object_of;
  for (const auto& a : attachments) object_of[std::string(a.at("name").as_string())] = a.at("object").as_string();
  ASSERT_TRUE(object_of.count("Экран 1.png") && object_of.count("notes.txt"));
  const std::string shot = object_of["Экран 1.png"], notes = object_of["notes.txt"];
  const std::string member_object = Upload(member, member_ticket, {{"m.txt", "m.txt", "text/plain", "member"}})
                                        .at("files")
                                        .as_array()[0]
                                        .as_string()
                                        .c_str();

  struct Case {
    std::string who;
    std::string ticket;
    std::string name;
    std::string token;
    long status;
    std::string body;  // the whole body on 200
  };
  const std::vector<Case> cases = {
      {"the visitor who opened it", ticket, shot, owner, 200, png},
      {"staff", ticket, notes, manager_, 200, "a\nb\n"},
      {"the member who opened it", member_ticket, member_object, member, 200, "member"},
      {"staff on a member's ticket", member_ticket, member_object, manager_, 200, "member"},
      {"another visitor", ticket, shot, Backend::AnonymousToken(), 403, ""},
      {"another member", member_ticket, member_object, Backend::UserToken(b_->MakeUser("user")), 403, ""},
      {"no session", ticket, shot, "", 401, ""},
      {"an object nobody stored", ticket, "00000000000000000000.png", owner, 404, ""},
      {"an object of another ticket", ticket, member_object, owner, 403, ""},
      {"an object of another ticket, by staff", ticket, member_object, manager_, 403, ""},
      {"no object name", ticket, "", owner, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = Request("GET", FileUrl(c.ticket, c.name, c.token), {});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    if (c.status == 200) EXPECT_EQ(r.body, c.body);
  }

  // What a download carries: the uploaded type (images inline, for
  // previews), the file's own name, and no sniffing of the content.
  auto image = Request("GET", FileUrl(ticket, shot, owner), {});
  EXPECT_EQ(image.Header("content-type"), "image/png");
  EXPECT_EQ(image.Header("content-disposition"),
            "inline; filename=\"_____ 1.png\"; filename*=UTF-8''%D0%AD%D0%BA%D1%80%D0%B0%D0%BD%201.png");
  EXPECT_EQ(image.Header("x-content-type-options"), "nosniff");
  auto text = Request("GET", FileUrl(ticket, notes, owner), {});
  EXPECT_EQ(text.Header("content-type"), "text/plain");
  EXPECT_EQ(text.Header("content-disposition"), "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt");
  EXPECT_NE(text.Header("content-security-policy").find("sandbox"), std::string::npos);
}

TEST_P(FileRoute, UploadedTypesThatCouldRunInThePageAreDownloadsOnly) {
  const std::string owner = Backend::AnonymousToken();
  const std::string ticket = Create(owner);
  struct Case {
    std::string uploaded;
    std::string answered;
    std::string disposition;  // its first word
  };
  const std::vector<Case> cases = {
      {"text/html", "text/html", "attachment"},
      {"image/svg+xml", "image/svg+xml", "attachment"},
      {"IMAGE/JPEG; q=1", "image/jpeg", "inline"},
      {"", "application/octet-stream", "attachment"},
      {"no slash", "application/octet-stream", "attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uploaded);
    bj::object msg = Upload(owner, ticket, {{"f.bin", "f.bin", c.uploaded, "<script>alert(1)</script>"}});
    const std::string object(msg.at("files").as_array()[0].as_string());
    auto r = Request("GET", FileUrl(ticket, object, owner), {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.answered);
    EXPECT_TRUE(r.Header("content-disposition").starts_with(c.disposition + ";")) << r.Header("content-disposition");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
}

// A client that reads the head and a little of the body, then stops reading.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, const std::string& target) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send");
  }
  ~SlowReader() { close(fd_); }
  // Reads until at least `n` bytes came (or 10 s passed); what came.
  std::string ReadAtLeast(std::size_t n) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[16384];
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

std::uint16_t PortOf(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// How far this process has read the file at `path`, through any descriptor
// open on it; nullopt when none is.
std::optional<std::int64_t> ReadPosition(const fs::path& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    std::int64_t pos = 0;
    while (info >> key) {
      if (key == "pos:" && info >> pos) return pos;
    }
  }
  return std::nullopt;
}

TEST_P(FileRoute, FiftyMegabytesStreamAsTheClientReads) {
  const std::string owner = Backend::AnonymousToken();
  const std::string ticket = Create(owner);
  std::string big(50u << 20, '\0');
  std::mt19937_64 rng(14);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  bj::object msg = Upload(owner, ticket, {{"dump.bin", "dump.bin", "application/octet-stream", big}});
  const std::string object(msg.at("files").as_array()[0].as_string());

  // Whole and exact through an ordinary client.
  auto whole = Request("GET", FileUrl(ticket, object, owner), {});
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);

  if (GetParam() != "disk") return;
  // A client that stops reading after the first bytes: the server reads the
  // object only as far as the connection takes it (the socket buffers and
  // one piece), never the whole object ahead of the client.
  const fs::path stored = b_->DataDir() / "files" / object;
  std::string target = FileUrl(ticket, object, owner);
  target = target.substr(target.find("/support/"));
  SlowReader reader(PortOf(b_->Url("")), target);
  ASSERT_GE(reader.ReadAtLeast(64 << 10).size(), 64u << 10);
  // Waits until the server's read position stops moving.
  std::optional<std::int64_t> pos, last;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    pos = ReadPosition(stored);
    if (pos && last && *pos == *last) break;
    last = pos;
  }
  ASSERT_TRUE(pos.has_value()) << "the server holds the object open while the client pauses";
  EXPECT_LT(*pos, std::int64_t{20} << 20) << "read ahead of a paused client";
}

INSTANTIATE_TEST_SUITE_P(Stores, FileRoute, ::testing::Values("disk", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovane::e2e
