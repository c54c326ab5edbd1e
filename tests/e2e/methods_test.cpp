// HEAD and GET on the operation routes of a whole backend: refused with 405
// and Allow before the operation runs, so nothing is stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "e2e/backend.hpp"
#include "http_testing.hpp"

namespace tovane::e2e {
namespace {

namespace bj = boost::json;

// One ticket with one message is the starting state. After the refused requests the stored
// messages and tickets are counted again, and a final POST with the same body succeeds, which pins
// the refusals on the method alone.
TEST(OperationMethods, HeadAndSessionGetStoreNothingAndNameTheAllowedMethods) {
  Backend b;
  const std::string owner = Backend::UserToken(b.MakeUser("user"));
  const std::string manager = Backend::UserToken(b.MakeUser("manager"));
  auto created = Request("POST", b.Url("/support/create"), {"Authorization: Bearer " + owner},
                         R"({"Title":"t","Message":"first"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ticket(bj::parse(created.body).as_object().at("Ticket").as_string());
  // Asks the backend afresh on each call, so the same lambda gives 1 after the refusals and 2
  // after the POST.
  auto messages = [&] {
    auto r = Request("POST", b.Url("/support/getMessages"), {"Authorization: Bearer " + manager},
                     R"({"amt":0,"ticket":")" + ticket + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return bj::parse(r.body).as_array().size();
  };
  const std::string url = b.Url("");
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string send = R"({"message":"should not be stored","ticket":")" + ticket + "\"}";

  struct Case {
    std::string what, method, path, body, auth;
  } cases[] = {
      {"HEAD send", "HEAD", "/support/send", send, "Authorization: Bearer " + owner},
      {"HEAD create", "HEAD", "/support/create", R"({"Title":"t","Message":"m"})", "Authorization: Bearer " + owner},
      {"GET send with the cookie", "GET", "/support/send", send, "Cookie: Authorization=" + owner},
      {"HEAD upload", "HEAD", "/support/sendFiles", "", "Authorization: Bearer " + owner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A raw connection per case lets HEAD and GET carry a body. Only the answer's head is read,
    // because an answer to HEAD has no body to wait for.
    http::testing::RawClient client(port);
    ASSERT_TRUE(client.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.auth +
                            "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    auto head = client.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405);
    EXPECT_EQ(head->Header("Allow"), "POST, PUT, OPTIONS");
  }
  EXPECT_EQ(messages(), 1u) << "only the first message";
  // The page of 10 leaves room for a second ticket, so one stored by the HEAD create would show in
  // the count.
  auto tickets = Request("POST", b.Url("/support/getTickets"), {"Authorization: Bearer " + manager}, R"({"amt":10})");
  ASSERT_EQ(tickets.status, 200) << tickets.body;
  EXPECT_EQ(bj::parse(tickets.body).as_object().at("data").as_array().size(), 1u) << "no ticket from the HEAD create";

  // The same request as a POST goes through.
  auto posted = Request("POST", b.Url("/support/send"), {"Authorization: Bearer " + owner}, send);
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(messages(), 2u);
}

}  // namespace
}  // namespace tovane::e2e
