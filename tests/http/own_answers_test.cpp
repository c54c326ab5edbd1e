// The answers the server makes itself (413, 400, and the 500 of a handler
// that failed before answering) carry the headers of
// ServerOptions::own_answer_headers, computed from the request's headers when
// the request could be read.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http_testing.hpp"

namespace tovane::http::testing {
namespace {

// Checks over a raw socket the header that a hook adds to answers the server writes without the
// handler. The options made here set a 16-byte body limit and a hook that copies the request's
// Origin into the answer, or "(none)" when there is none to copy. Each case sends one request on a
// fresh connection and compares the status and that header; the handler's own 204 must come back
// without it.
ServerOptions WithOwnHeaders() {
  ServerOptions o;
  o.max_body_bytes = 16;
  o.own_answer_headers = [](const Headers& request, Headers& answer) {
    answer.Set("Access-Control-Allow-Origin", request.GetOr("Origin", "(none)"));
  };
  return o;
}

TEST(OwnAnswers, CarryTheConfiguredHeaders) {
  TestServer server(
      [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        if (r.path == "/fail") throw std::runtime_error("handler fault");
        w.WriteHeader(204);
        co_return;
      },
      WithOwnHeaders());
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string allow_origin;  // "" = absent
  };
  // 17 is one byte over the limit of 16, and no body byte is sent, so the 413 has to come from the
  // declared length alone.
  const std::vector<Case> cases = {
      {"413", "POST /x HTTP/1.1\r\nHost: h\r\nOrigin: https://a.example\r\nContent-Length: 17\r\n\r\n", 413,
       "https://a.example"},
      {"500", "GET /fail HTTP/1.1\r\nHost: h\r\nOrigin: https://b.example\r\n\r\n", 500, "https://b.example"},
      {"400 before any header could be read", "GARBAGE\r\n\r\n", 400, "(none)"},
      {"the handler's own answer is left alone", "GET /ok HTTP/1.1\r\nHost: h\r\nOrigin: https://c.example\r\n\r\n",
       204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin").value_or(""), c.allow_origin);
    EXPECT_LE(r->HeaderCount("Access-Control-Allow-Origin"), 1);
  }
}

}  // namespace
}  // namespace tovane::http::testing
