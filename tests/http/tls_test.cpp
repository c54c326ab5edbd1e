// HTTPS from certificate and key files, with libcurl as the client.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "http/blocking.hpp"
#include "http/server.hpp"
#include "http/streaming.hpp"
#include "http_testing.hpp"

namespace tovane::http {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestServer;
using testing::WaitFor;

// A self-signed certificate and its key, made with the openssl tool.
struct CertFiles {
  // Declared ahead of the two paths because members are initialized in declaration order and both
  // paths are built from dir.str().
  TempDir dir;
  std::string cert = dir.str() + "/prod.crt";
  std::string key = dir.str() + "/prod.key";
  CertFiles() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    // A failed openssl run throws here, so a test stops at the cause instead of later at a server
    // that cannot load its files.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Performs one blocking GET. The result carries the body received so far even when the transfer
// fails, which lets a caller check what arrived before it broke off.
CurlResult Fetch(const std::string& url, const std::function<bool(const std::string&)>& stop_when = nullptr) {
  CurlResult out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The certificate is self-signed, so with peer verification on the handshake would fail before a
  // request is sent.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Caps the whole transfer at 10 seconds, so a response that does not end shows up as a curl
  // error rather than a hung test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  struct Sink {
    std::string* body;
    const std::function<bool(const std::string&)>* stop;
  } sink{&out.body, &stop_when};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // libcurl takes a plain C function pointer through a variadic call; the unary plus makes that
  // conversion explicit, and state travels through the Sink pointer instead of a capture.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
        auto* s = static_cast<Sink*>(ud);
        s->body->append(p, sz * n);
        if (*s->stop && (*s->stop)(*s->body)) return 0;  // aborts the transfer: the client goes away
        return sz * n;
      });
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

TEST(TlsServer, ServesHttpsFromTheCertificateFiles) {
  CertFiles files;
  ServerOptions opts;
  opts.tls = true;
  opts.cert_file = files.cert;
  opts.key_file = files.key;
  std::atomic<bool> stream_ended{false};
  WorkPool pool(1);
  // The handler refers to pool and stream_ended, so both are declared before the server and
  // outlive it.
  TestServer server(
      [&](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
        if (req.path == "/stream") {
          auto& sw = dynamic_cast<StreamingWriter&>(w);
          (void)w.Write("first;");
          (void)co_await sw.Flush();
          // Nothing more is written: only the read kept pending on the TLS
          // stream can notice that the client went away.
          Context ctx = req.ctx;
          // WaitFor blocks its thread for up to 10 seconds, so it runs on the pool while the
          // coroutine is suspended.
          stream_ended = co_await RunBlocking(pool, [ctx] { return ctx.WaitFor(10s); });
          co_return;
        }
        (void)w.Write("secure " + req.path);
      },
      opts);
  std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
  auto plain = Fetch(base + "/hello");
  ASSERT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "secure /hello");

  // "first;" is six bytes, so the predicate turns true once the flushed chunk is complete and the
  // client drops the connection.
  auto streamed = Fetch(base + "/stream", [](const std::string& body) { return body.size() >= 6; });
  EXPECT_EQ(streamed.code, CURLE_WRITE_ERROR) << "the client stopped reading on purpose";
  EXPECT_EQ(streamed.body.substr(0, 6), "first;");
  EXPECT_TRUE(WaitFor([&] { return stream_ended.load(); }));
}

TEST(TlsServer, RefusesKeysThatCannotBeUsed) {
  CertFiles files;
  TempDir other;
  std::string garbage = other.str() + "/garbage.key";
  std::ofstream(garbage) << "not a key";
  struct Case {
    std::string cert, key, error_start;
  };
  const std::vector<Case> cases = {
      {files.cert, other.str() + "/missing.key", "open " + other.str() + "/missing.key: no such file or directory"},
      {files.cert, garbage, "tls: loading " + garbage},
      {garbage, files.key, "tls: loading " + garbage},
  };
  for (const auto& c : cases) {
    auto s = Server::Listen(ServerOptions{.address = "127.0.0.1", .tls = true, .cert_file = c.cert, .key_file = c.key},
                            [](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
    ASSERT_FALSE(s) << c.key;
    // Compares just the prefix, as long as error_start, so the wording after the path is left
    // open.
    EXPECT_EQ(s.error().message.substr(0, c.error_start.size()), c.error_start) << s.error().message;
  }
}

}  // namespace
}  // namespace tovane::http
