// The two upload routes through HTTP, with the attachment folder and with the
// S3 test server (when the suite has one: TQ_TEST_S3_*), checked against what
// each store holds afterwards.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/backend.hpp"
#include "http_testing.hpp"
#include "support/wait.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// One field of a form as Multipart writes it. A field without a filename is a plain value, such as
// the ticket; an empty filename would still make it a file.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
};

// Writes the parts in the order given, because some tests depend on whether the ticket comes
// before or after the files. Names go in unescaped, which lets a test send bytes that are not
// UTF-8; they must not contain quotes, and no content may contain the boundary.
std::string Multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Write callback for libcurl. It must return the full byte count, since any other value makes
// libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// What a store holds, seen from outside the backend.
class StoreView {
 public:
  // The fixture owns its view through a pointer to this base, so the destructor has to be virtual.
  virtual ~StoreView() = default;
  // Gives nothing when the key is absent, which keeps a missing object apart from an empty one.
  virtual std::optional<std::string> Get(const std::string& key) = 0;
  virtual std::set<std::string> Keys() = 0;
};

class FolderView final : public StoreView {
 public:
  explicit FolderView(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> Get(const std::string& key) override {
    std::ifstream in(dir_ / key, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Lists what the folder holds and leaves out names that start with a point. With the error code
  // a folder that does not exist gives an empty set instead of an exception.
  std::set<std::string> Keys() override {
    std::set<std::string> keys;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
      if (!e.path().filename().string().starts_with(".")) keys.insert(e.path().filename().string());
    return keys;
  }

 private:
  std::filesystem::path dir_;
};

class BucketView final : public StoreView {
 public:
  // Whatever is not a 200 counts as absent, including status 0 when the server could not be
  // reached.
  std::optional<std::string> Get(const std::string& key) override {
    long status = 0;
    std::string body = Signed("/pair/" + key, &status);
    if (status != 200) return std::nullopt;
    return body;
  }
  std::set<std::string> Keys() override {
    long status = 0;
    std::string xml = Signed("/pair", &status);
    std::set<std::string> keys;
    // Picks the keys out of the listing by plain text search. The opening tag is 5 characters
    // long: in "<Key>ab.png</Key>" p is 0 and end is 11, so 6 characters from position 5 give
    // "ab.png".
    for (auto p = xml.find("<Key>"); p != std::string::npos; p = xml.find("<Key>", p + 5)) {
      auto end = xml.find("</Key>", p);
      keys.insert(xml.substr(p + 5, end - p - 5));
    }
    return keys;
  }

 private:
  // Sends a signed GET and returns the body, with the HTTP status in the out parameter. Transport
  // errors are not reported separately: they leave the status at 0, which the caller sees.
  static std::string Signed(const std::string& path, long* status) {
    std::string body;
    CURL* c = curl_easy_init();
    const TestS3 server = TestS3::FromEnvironment();
    std::string url = "http://" + server.endpoint + path;
    // S3 expects this header on signed requests; the value says that the body is not covered by
    // the signature.
    curl_slist* hl = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Region and service are spelled out because libcurl would otherwise derive them from the host
    // name, and a test server's address does not contain them.
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(c, CURLOPT_USERNAME, server.access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.secret_key.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    return body;
  }
};

// Each test runs once per store, with the parameter "disk" or "s3". The tests look at the store
// only through view_, so their bodies are the same for both.
class Uploads : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes before the backend is created, because an S3 backend needs the server. A skip in SetUp
    // also keeps the test body from running.
    if (GetParam() == "s3" && TestS3::FromEnvironment().endpoint.empty())
      GTEST_SKIP() << "no S3 test server (TQ_TEST_S3_ENDPOINT)";
    const bool s3 = GetParam() == "s3";
    b_ = BackendWithBlob(GetParam());
    if (s3)
      view_ = std::make_unique<BucketView>();
    else
      view_ = std::make_unique<FolderView>(b_->DataDir() / "files");
    // The owner is an anonymous session with one ticket. Its first message, "see attached", is
    // what the refusal tests later expect to find still in last place.
    owner_ = Backend::AnonymousToken();
    auto r = Request("POST", b_->Url("/support/create"), {"Authorization: Bearer " + owner_},
                     R"({"Title":"files","Message":"see attached"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ticket_ = std::string(bj::parse(r.body).as_object().at("Ticket").as_string());
    manager_ = Backend::UserToken(b_->MakeUser("manager"));
  }

  // Uploads to either route with a fixed boundary, which the header and the body have to share.
  HttpResponse Upload(const std::string& route, const std::string& token, const std::vector<Part>& parts) {
    const std::string boundary = "tovane-test-boundary-7d3f";
    return Request("POST", b_->Url(route),
                   {"Authorization: Bearer " + token, "Content-Type: multipart/form-data; boundary=" + boundary},
                   Multipart(parts, boundary));
  }

  // The last stored message of the ticket.
  bj::object LastMessage() {
    // The list runs from oldest to newest, so the last entry is the newest. It is read as the
    // manager, independent of the session that uploaded.
    auto r = Request("POST", b_->Url("/support/getMessages"), {"Authorization: Bearer " + manager_},
                     R"({"amt":0,"ticket":")" + ticket_ + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return bj::parse(r.body).as_array().back().as_object();
  }

  std::unique_ptr<Backend> b_;
  std::unique_ptr<StoreView> view_;
  std::string owner_, manager_, ticket_;
};

// Takes the message text apart into field names: "a.png, b.txt" is cut at position 5, the search
// goes on from 7, and the rest "b.txt" is added after the loop. Text without a separator, even
// empty, gives one entry.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto p = text.find(", "); p != std::string::npos; p = text.find(", ", start)) {
    out.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  out.push_back(text.substr(start));
  return out;
}

TEST_P(Uploads, EachFieldBecomesOneObjectNamedInTheMessage) {
  // Maps each field name to its bytes. The names cover a plain extension, none at all, a double
  // one and a path that tries to leave the folder.
  std::map<std::string, std::string> content = {{"a.png", "PNG bytes"},
                                                {"b.txt", "text"},
                                                {"report", "no point"},
                                                {"archive.tar.gz", "gz"},
                                                {"../../etc/passwd", "sneaky"}};
  std::vector<Part> parts = {{"ticket", std::nullopt, ticket_}};
  // All files carry the same client filename, so different names in the message can only come from
  // the fields.
  for (const auto& [name, data] : content) parts.push_back({name, "client-name.bin", data});
  // A second file in a field already used is dropped: the message must still list five files, and
  // a.png must keep its first content.
  parts.push_back({"a.png", "second.png", "ignored second file"});
  auto r = Upload("/support/sendFiles", owner_, parts);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(bj::parse(r.body).as_object().at("message").as_string());
  EXPECT_EQ(id.size(), 20u);

  bj::object msg = LastMessage();
  EXPECT_EQ(msg.at("id").as_string(), id);
  EXPECT_EQ(msg.at("request_screenshot").as_string(), "");
  auto names = Split(std::string(msg.at("message").as_string()));
  const auto& files = msg.at("files").as_array();
  // The two lists are read in parallel below, names[i] belonging to files[i], so their lengths
  // have to be settled first.
  ASSERT_EQ(names.size(), content.size());
  ASSERT_EQ(files.size(), content.size());
  // The extension is what follows the last point of the field name. A name without a point serves
  // as extension itself, and the path, whose tail holds a slash, falls back to .bin.
  const std::map<std::string, std::string> extension = {{"a.png", ".png"},
                                                        {"b.txt", ".txt"},
                                                        {"report", ".report"},
                                                        {"archive.tar.gz", ".gz"},
                                                        {"../../etc/passwd", ".bin"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string object(files[i].as_string());
    ASSERT_TRUE(content.count(names[i])) << names[i];
    // An object is named by a 20-character id plus the extension: 24 characters for a.png, 27 for
    // report.
    EXPECT_EQ(object.size(), 20 + extension.at(names[i]).size()) << object;
    EXPECT_TRUE(object.ends_with(extension.at(names[i]))) << names[i] << " -> " << object;
    EXPECT_EQ(view_->Get(object), std::optional<std::string>(content.at(names[i]))) << names[i];
  }
}

TEST_P(Uploads, ScreenshotsAreMarkedAsTheAnswerToARequest) {
  auto r = Upload("/support/sendSC", owner_, {{"ticket", std::nullopt, ticket_}, {"screen.jpg", "s.jpg", "JPEG"}});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object msg = LastMessage();
  // This mark is what sets the route apart; an upload through sendFiles leaves the field empty.
  EXPECT_EQ(msg.at("request_screenshot").as_string(), "response");
  EXPECT_EQ(msg.at("message").as_string(), "screen.jpg");
  EXPECT_EQ(view_->Get(std::string(msg.at("files").as_array().at(0).as_string())), std::optional<std::string>("JPEG"));
}

TEST_P(Uploads, RefusalsStoreNothing) {
  // The keys are compared before and after instead of expecting an empty store, since an S3 bucket
  // may hold objects of earlier tests.
  const auto before = view_->Keys();
  const std::string stranger = Backend::AnonymousToken();
  // Each case breaks one condition: no part has a filename, the ticket is missing, or the ticket
  // belongs to another session. Only the start of the answer is compared, so details may follow
  // it.
  struct Case {
    std::string what, token;
    std::vector<Part> parts;
    long status;
    std::string body_prefix;
  } cases[] = {
      {"value fields only", owner_, {{"ticket", std::nullopt, ticket_}, {"note", std::nullopt, "x"}}, 400, "no files"},
      {"no ticket", owner_, {{"f.txt", "f.txt", "x"}}, 400, "no ticket"},
      {"foreign ticket", stranger, {{"ticket", std::nullopt, ticket_}, {"f.txt", "f.txt", "x"}}, 403, "forbidden"},
  };
  for (const auto& c : cases) {
    auto r = Upload("/support/sendFiles", c.token, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.what << ": " << r.body;
  }
  // Without a multipart content type there is no boundary to parse by, so the request fails before
  // any field is read.
  auto plain = Request("POST", b_->Url("/support/sendFiles"), {"Authorization: Bearer " + owner_}, "just text");
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(plain.body.starts_with("can not parse multipart ")) << plain.body;
  EXPECT_EQ(view_->Keys(), before);
  EXPECT_EQ(LastMessage().at("message").as_string(), "see attached");
}

// A 95 MB upload from a client without a session, or with one that may not
// post to the ticket, is answered from its headers and its leading ticket
// field: the client sends only the start of the body and still gets its
// answer, no 100 Continue comes before a refusal of the session, nothing is
// spooled and nothing stored.
TEST_P(Uploads, HostileLargeUploadsAreRefusedBeforeTheirFilesArrive) {
  const auto before = view_->Keys();
  const std::string boundary = "tovane-test-boundary-7d3f";
  const std::string stranger = Backend::AnonymousToken();
  // 99,614,720 bytes, which are only announced in Content-Length and never sent. A backend that
  // waited for the whole body would never answer.
  const std::size_t declared = 95u << 20;
  const std::string url = b_->Url("");
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // The first two cases fail on the session, which the headers alone decide. The other two have a
  // valid session, so the backend has to ask for the body to learn which ticket is meant.
  struct Case {
    std::string what;
    std::vector<std::string> auth;  // header lines
    bool continues;                 // whether 100 Continue is deserved
    int status;
  } cases[] = {
      {"no token", {}, false, 401},
      {"forged token", {"Authorization: Bearer " + owner_ + "x"}, false, 401},
      {"another visitor's session", {"Authorization: Bearer " + stranger}, true, 403},
      {"another visitor's cookie", {"Cookie: Authorization=" + stranger}, true, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::testing::RawClient client(port);
    // With Expect: 100-continue the client holds the body back until it is told to go on, which
    // makes visible at what point the backend decides.
    std::string head =
        "POST /support/sendFiles HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        boundary +
        "\r\n"
        "Content-Length: " +
        std::to_string(declared) + "\r\n";
    for (const auto& line : c.auth) head += line + "\r\n";
    ASSERT_TRUE(client.Send(head + "\r\n"));
    auto first = client.ReadHead();  // an interim answer, or the refusal itself
    ASSERT_TRUE(first);
    if (c.continues) {
      ASSERT_EQ(first->status, 100);
      // The ticket field is complete and a file part has begun. Together with the 64 KiB below
      // this is all the body the backend gets, so a 403 must rest on the ticket field.
      std::string start = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ticket\"\r\n\r\n" + ticket_ +
                          "\r\n--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"big.bin\"; filename=\"big.bin\"\r\n\r\n";
      ASSERT_TRUE(client.Send(start + std::string(64 << 10, 'x')));
      first = client.ReadResponse();
      ASSERT_TRUE(first) << "no answer before the rest of the body";
    }
    EXPECT_EQ(first->status, c.status);
    // The rest of the announced body was never read, so the connection cannot carry another
    // request and has to be closed.
    EXPECT_EQ(first->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(SpooledFiles(b_->DataDir()), 0u);
  }
  EXPECT_EQ(view_->Keys(), before);
  EXPECT_EQ(LastMessage().at("message").as_string(), "see attached");
}

// The ticket field may also come last (the scenario client sends it so):
// the files are then kept until the session's admission is checked, and a
// refusal leaves neither objects nor spooled files behind.
TEST_P(Uploads, ATrailingTicketFieldIsCheckedOnceTheFilesArrived) {
  const auto before = view_->Keys();
  const std::string big(12 << 20, 'b');  // beyond what a form keeps in memory: spooled
  // With the ticket last, the backend has taken in the whole file before it can know whether the
  // session may post.
  const std::vector<Part> parts = {{"big.bin", "big.bin", big}, {"ticket", std::nullopt, ticket_}};
  auto foreign = Upload("/support/sendFiles", Backend::AnonymousToken(), parts);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(view_->Keys(), before);
  // The spooled file goes when the request does, which may be a moment after
  // its answer reached the client.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return SpooledFiles(b_->DataDir()) == 0; }))
      << SpooledFiles(b_->DataDir()) << " spooled files left";

  // The same parts from the owner are accepted, so the 403 above came from the session and not
  // from the size or the field order.
  auto own = Upload("/support/sendFiles", owner_, parts);
  ASSERT_EQ(own.status, 200) << own.body;
  bj::object msg = LastMessage();
  EXPECT_EQ(msg.at("message").as_string(), "big.bin");
  EXPECT_EQ(view_->Get(std::string(msg.at("files").as_array().at(0).as_string())), std::optional<std::string>(big));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return SpooledFiles(b_->DataDir()) == 0; }))
      << "the spooled file goes with its request";
}

// Field names are the message text: bytes that are not UTF-8 become U+FFFD
// where they arrive, so the ticket's messages and its stream stay valid JSON
// for strict decoders (boost::json refuses invalid UTF-8).
TEST_P(Uploads, FieldNamesThatAreNotUtf8ArriveRepaired) {
  // C3 opens a two-byte sequence that the dash cuts short, FF and FE never occur in UTF-8, and ED
  // A0 80 would encode the surrogate U+D800.
  const std::string bad =
      "caf\xC3"
      "-\xFF\xFE"
      "\xED\xA0\x80.png";  // cut sequence, stray bytes, a surrogate
  auto r = Upload("/support/sendFiles", owner_, {{"ticket", std::nullopt, ticket_}, {bad, "x\xC0\xAF.png", "PNG"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string fffd = "\xEF\xBF\xBD";
  // One replacement stands for the cut C3. After the dash come five, two for FF and FE and three
  // for the surrogate, whose bytes are replaced one by one.
  const std::string repaired = "caf" + fffd + "-" + fffd + fffd + fffd + fffd + fffd + ".png";
  bj::object msg = LastMessage();
  EXPECT_EQ(msg.at("message").as_string(), repaired);
  EXPECT_TRUE(std::string(msg.at("files").as_array().at(0).as_string()).ends_with(".png"));

  StreamClient stream(b_->Url("/support/ticket") + "?Authorization=" + owner_ + "&ticket=" + ticket_);
  // Two frames are due: the ticket's first message and the upload.
  ASSERT_TRUE(stream.WaitFrames(2));
  std::vector<std::string> texts;
  for (const auto& frame : stream.Frames()) {
    // The error code turns invalid JSON into a failed assertion that shows the frame, instead of
    // an exception.
    boost::system::error_code ec;
    auto v = bj::parse(frame, ec);
    ASSERT_FALSE(ec) << "frame is not valid JSON: " << frame;
    texts.emplace_back(v.as_object().at("message").as_string());
  }
  EXPECT_EQ(texts.back(), repaired);
}

// What a crash leaves behind is cleared by the next start on the same data
// folder: a half-spooled upload body, and an object that an upload stored
// but no message came to name; objects of messages stay.
TEST(UploadLeftovers, ARestartClearsTheSpoolAndSweepsObjectsNoMessageNames) {
  // Declared before both backends, so the folder outlives them and the second one finds what the
  // first one left.
  http::testing::TempDir data;
  auto use_data = [&](app::Settings& s) { s.DataDir = data.str(); };
  std::string named;
  {
    Backend first(use_data);
    const std::string owner = Backend::AnonymousToken();
    auto created = Request("POST", first.Url("/support/create"), {"Authorization: Bearer " + owner},
                           R"({"Title":"t","Message":"m"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string ticket(bj::parse(created.body).as_object().at("Ticket").as_string());
    const std::string boundary = "leftover-boundary";
    auto up = Request("POST", first.Url("/support/sendFiles"),
                      {"Authorization: Bearer " + owner, "Content-Type: multipart/form-data; boundary=" + boundary},
                      Multipart({{"ticket", std::nullopt, ticket}, {"kept.txt", "kept.txt", "kept"}}, boundary));
    ASSERT_EQ(up.status, 200) << up.body;
    // The folder was empty before the single upload, so the one file found is the object that the
    // message names.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(data.str()) / "files"))
      named = e.path().filename().string();
    ASSERT_FALSE(named.empty());
  }
  const std::filesystem::path files = std::filesystem::path(data.str()) / "files";
  // Planted while no backend is running, so it is the second start that has to deal with these
  // files.
  std::ofstream(std::filesystem::path(data.str()) / "spool" / "tovane-upload-crashed") << "half a body";
  std::ofstream(files / "orphan.bin") << "stored, never named";
  std::ofstream(files / "young.bin") << "stored a moment ago";
  // The named object is made as old as the orphan, so only its message can save it. The young file
  // has no message and is spared for its age alone.
  const auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(files / "orphan.bin", two_hours_ago);
  std::filesystem::last_write_time(files / named, two_hours_ago);

  Backend second(use_data);
  // Checked without waiting: the spool has to be empty by the time the constructor returns. The
  // sweep of the objects may take longer, so the next check polls for up to 10 seconds.
  EXPECT_EQ(SpooledFiles(data.str()), 0u);
  ASSERT_TRUE(http::testing::WaitFor([&] { return !std::filesystem::exists(files / "orphan.bin"); }, 10s));
  // Meaningful only after the orphan is gone, since that shows the sweep has really run.
  EXPECT_TRUE(std::filesystem::exists(files / named));
  EXPECT_TRUE(std::filesystem::exists(files / "young.bin")) << "too young to be swept";
}

// The parameter becomes the suffix of the test name, which may hold only letters, digits and
// underscores; "disk" and "s3" fit.
INSTANTIATE_TEST_SUITE_P(Stores, Uploads, ::testing::Values(std::string("disk"), std::string("s3")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovane::e2e
