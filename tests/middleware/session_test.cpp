// The session middleware (MiddlewareJwt followed by MiddlewareGetJwt, as the
// router installs them) against real signed tokens.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <vector>

#include "middleware/middleware.hpp"
#include "middleware/pipeline_harness.hpp"
#include "middleware/request_parts.hpp"
#include "model/id.hpp"

namespace tovane::middleware {
namespace {

using testing::CapturingSink;
using testing::MakeRequest;
using testing::Recorder;

constexpr const char* kAccessEvent = "tovane/middleware!ErrorJwtAccess";
constexpr const char* kEncodeEvent = "tovane/middleware!ErrorJwtEncode";

// Builds claims that differ from call to call in their fresh ID, even for the same session name.
// The fixed old LastSeen lets a test tell a refreshed token from the one it sent.
jwt::JwtAdapter Claims(std::string session, std::string user = "") {
  jwt::JwtAdapter c;
  c.ID = model::NewID();
  c.Session = std::move(session);
  c.User = std::move(user);
  c.Tariff = 3;
  c.Created = 1'700'000'000'000;
  c.LastSeen = 1'700'000'000'000;
  return c;
}

// A failed signing is recorded as a test failure and yields an empty string, so the calling test
// goes on with an empty token.
std::string Sign(const jwt::JwtAdapter& c) {
  auto t = c.Encode();
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return t.ok() ? *t : std::string();
}

// The header and payload of `token` with the signature of `other`.
std::string Forge(const std::string& token, const std::string& other) {
  // The left part stops before the last dot and the right part starts at it, so "h.p.s" and
  // "x.y.z" give "h.p.z". The second argument must contain a dot, since substr throws when rfind
  // finds none.
  return token.substr(0, token.rfind('.')) + other.substr(other.rfind('.'));
}

// Encodes without padding characters, as JWT segments require. The bytes 0x48 0x69 split into 18,
// 6 and the four bits 1001, which are filled up to 100100 = 36, giving "SGk".
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Used bits are never cleared from acc; they drift upward and fall off the unsigned value. At
    // most 4 bits are left over from the byte before, so no more than 12 are needed at once.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can remain here. They are moved to the top of a six-bit group, with zeros
  // below, so the last byte is not lost.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// An HS256 token over any payload text, signed with `key`.
std::string SignPayload(std::string_view payload, std::string_view key) {
  // The signature covers the encoded text of both segments, dot included, and not the raw JSON.
  std::string signing_input = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC reports the digest length through len: 32 bytes for SHA-256, which become 43 characters
  // of Base64Url.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  return signing_input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Gives each test its own sink, recorder and Middleware, so counts of log entries and handler
// calls start at zero. The signing key is set through a free function instead of on mw, which is
// why it is handled at both ends of a test.
class SessionMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jwt::SetSessionKey("test key");
    // The logger writes to the same sink object the test holds, so the tests can read back what
    // the middleware logged.
    mw.logger = eventlog::Logger(sink);
    mw.cookieDomain = "example.com";
    a = Claims("session-a", "user-a");
    b = Claims("session-b");
    tokA = Sign(a);
    tokB = Sign(b);
    // The payload of tokA with a signature made for tokB: well-formed in shape, but the signature
    // does not match.
    forged = Forge(tokA, tokB);
  }
  // Puts the usual key back whatever a test did with it, so the next test does not inherit another
  // one.
  void TearDown() override { jwt::SetSessionKey("test key"); }

  // MiddlewareJwt wraps MiddlewareGetJwt, so the cookie or header is settled before the query
  // token is looked at. The chain is built anew on each call, after a test has made its changes to
  // mw.
  http::Handler Chain() const { return mw.MiddlewareJwt(mw.MiddlewareGetJwt(rec.Handler())); }

  // The texts a refreshed cookie may carry for a request served between the
  // two clock readings (milliseconds).
  static std::vector<std::string> ExpectedExpiries(std::int64_t before, std::int64_t after) {
    std::vector<std::string> out;
    // The cookie date has whole seconds, so each second touched between the readings is a possible
    // answer. With before = 1999 and after = 2001 the loop takes s = 1 and s = 2, giving the dates
    // of 259201 and 259202.
    for (std::int64_t s = before / 1000; s <= after / 1000; ++s) out.push_back(HttpDate(s + 72 * 3600));
    return out;
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Middleware mw;
  Recorder rec;
  jwt::JwtAdapter a, b;
  std::string tokA, tokB, forged;
};

// Every way a request is refused: a bare 401 (no body, no Content-Type, no
// token written), the handler never runs, and one ErrorJwtAccess carries the
// reason: the decoder's own error for the token that should have been read.
TEST_F(SessionMiddlewareTest, RefusalsAnswerBare401WithTheReason) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> refused_token;  // nullopt: no token at all
  };
  // A cookie that is present decides alone: a bad or even empty one is refused although a good
  // header or query token stands beside it. Only the exact "Bearer " with its blank is stripped,
  // so other spellings stay part of the token and fail to decode.
  const std::vector<Case> cases = {
      {"post without cookie or header", "POST", "/support/send", {}, std::nullopt},
      {"lower-case get is not GET", "get", "/support/ticket?Authorization=" + tokA, {}, std::nullopt},
      {"put without anything", "PUT", "/support/send", {{"Content-Type", "application/json"}}, std::nullopt},
      {"garbage header", "POST", "/support/send", {{"Authorization", "Bearer not-a-token"}}, "not-a-token"},
      {"forged header", "POST", "/support/send", {{"Authorization", "Bearer " + forged}}, forged},
      {"bad cookie beats good header",
       "POST",
       "/support/send",
       {{"Cookie", "Authorization=" + forged}, {"Authorization", "Bearer " + tokA}},
       forged},
      {"GET with bad cookie, good query token",
       "GET",
       "/support/ticket?Authorization=" + tokA,
       {{"Cookie", "Authorization=" + forged}},
       forged},
      {"empty cookie value", "POST", "/support/send", {{"Cookie", "Authorization="}, {"Authorization", tokA}}, ""},
      {"lower-case bearer prefix", "POST", "/support/send", {{"Authorization", "bearer " + tokA}}, "bearer " + tokA},
      {"prefix without blank", "POST", "/support/send", {{"Authorization", "Bearer" + tokA}}, "Bearer" + tokA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and the recorder are shared by all cases, so both counts are taken before the
    // request and compared as differences after it.
    auto before = sink->Entries().size();
    auto calls = rec.seen->calls;
    auto req = MakeRequest(c.method, c.target, c.headers);
    auto out = testing::Run(Chain(), req);
    ASSERT_FALSE(out->fault);
    EXPECT_EQ(out->w.FinalStatus(), 401);
    EXPECT_EQ(out->w.Body(), "");
    EXPECT_FALSE(out->w.SentHeaders().Has("Content-Type"));
    EXPECT_FALSE(out->w.SentHeaders().Has("Authorization"));
    EXPECT_FALSE(out->w.SentHeaders().Has("Set-Cookie"));
    EXPECT_EQ(rec.seen->calls, calls) << "the handler ran";

    auto entries = sink->Entries();
    // Fatal on a mismatch, because the checks below read the last entry as the one this request
    // produced.
    ASSERT_EQ(entries.size(), before + 1);
    const auto& e = entries.back();
    EXPECT_EQ(e.message, kAccessEvent);
    EXPECT_EQ(e.level, eventlog::Level::kError);
    if (!c.refused_token) {
      EXPECT_EQ(e.Text("Err"), "Authorizationheader missing");
    } else {
      // Decoding the same text again gives the expected reason, so the test does not depend on the
      // decoder's wording. It also proves which token was read: in the cookie case with a good
      // header, only the forged token yields an error.
      auto decoded = jwt::Decode(*c.refused_token);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(e.Text("Err"), decoded.error().message);
      // Two empty texts would also compare equal, so the reason must have content.
      EXPECT_FALSE(e.Text("Err").empty());
    }
  }
}

// Accepted requests: which session the handler sees, and which session (if
// any) is refreshed into the response header and cookie.
TEST_F(SessionMiddlewareTest, AcceptedRequestsCarryTheRightSession) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    const jwt::JwtAdapter* session;    // what the handler sees (null: none)
    const jwt::JwtAdapter* refreshed;  // what goes out refreshed (null: nothing written)
  };
  // Outside GET the cookie comes first, then the first Authorization header, with "Bearer "
  // removed wherever it occurs. GET uses the cookie and the query. A good query token replaces the
  // session the handler sees but is not itself refreshed, and a bad one is ignored, so a GET with
  // no usable token still reaches the handler.
  const std::vector<Case> cases = {
      {"Bearer prefix", "POST", "/support/send", {{"Authorization", "Bearer " + tokA}}, &a, &a},
      {"bare token", "POST", "/support/send", {{"Authorization", tokA}}, &a, &a},
      {"every Bearer prefix removed", "POST", "/support/send", {{"Authorization", "Bearer Bearer " + tokA}}, &a, &a},
      {"Bearer inside the value removed too",
       "POST",
       "/support/send",
       {{"Authorization", tokA.substr(0, 12) + "Bearer " + tokA.substr(12)}},
       &a,
       &a},
      {"any other method", "PUT", "/support/send", {{"Authorization", "Bearer " + tokA}}, &a, &a},
      {"lower-case get reads the header", "get", "/support/send", {{"Authorization", tokA}}, &a, &a},
      {"first of two headers",
       "POST",
       "/support/send",
       {{"Authorization", "Bearer " + tokA}, {"Authorization", "Bearer " + tokB}},
       &a,
       &a},
      {"cookie before header",
       "POST",
       "/support/send",
       {{"Cookie", "Authorization=" + tokA}, {"Authorization", "Bearer garbage"}},
       &a,
       &a},
      {"cookie among others, in the second Cookie header",
       "POST",
       "/support/send",
       {{"Cookie", "theme=dark"}, {"Cookie", "lang=ru; Authorization=" + tokA}},
       &a,
       &a},
      {"query token ignored on POST", "POST", "/support/send?Authorization=" + tokB, {{"Authorization", tokA}}, &a, &a},
      {"GET reads no header", "GET", "/support/ticket", {{"Authorization", "Bearer " + tokA}}, nullptr, nullptr},
      {"GET without anything", "GET", "/support/ticket", {}, nullptr, nullptr},
      {"GET with query token", "GET", "/support/ticket?url=t1&Authorization=" + tokA, {}, &a, nullptr},
      {"GET with bad query token", "GET", "/support/ticket?Authorization=" + forged, {}, nullptr, nullptr},
      {"GET cookie and another session's query token",
       "GET",
       "/support/ticket?Authorization=" + tokB,
       {{"Cookie", "Authorization=" + tokA}},
       &b,
       &a},
      {"GET cookie and bad query token",
       "GET",
       "/support/ticket?Authorization=" + forged,
       {{"Cookie", "Authorization=" + tokA}},
       &a,
       &a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest(c.method, c.target, c.headers);
    // These two readings enclose the request and later bound both LastSeen and the cookie's
    // expiry.
    auto before = jwt::Timestamp();
    auto out = testing::Run(Chain(), req);
    auto after = jwt::Timestamp();
    ASSERT_FALSE(out->fault);
    EXPECT_EQ(out->w.FinalStatus(), 200);
    EXPECT_EQ(out->w.Body(), "handled");
    // The message part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(sink->Entries().empty()) << sink->Messages().front();

    if (c.session) {
      ASSERT_TRUE(rec.seen->session);
      EXPECT_EQ(rec.seen->session->Session, c.session->Session);
      EXPECT_EQ(rec.seen->session->ID, c.session->ID);
    } else {
      EXPECT_FALSE(rec.seen->session);
    }

    const auto& sent = out->w.SentHeaders();
    // With nothing refreshed there is no token to decode, so the case ends after checking that
    // neither header was written.
    if (!c.refreshed) {
      EXPECT_FALSE(sent.Has("Authorization"));
      EXPECT_FALSE(sent.Has("Set-Cookie"));
      continue;
    }
    auto token = sent.Get("Authorization");
    ASSERT_TRUE(token);
    auto refreshed = jwt::Decode(*token);
    ASSERT_TRUE(refreshed.ok());
    // LastSeen depends on the clock, so it is copied from the answer before the whole claims are
    // compared. The two range checks that follow then hold it between the readings.
    jwt::JwtAdapter expected = *c.refreshed;
    expected.LastSeen = refreshed->LastSeen;
    EXPECT_EQ(*refreshed, expected) << "only LastSeen may change";
    EXPECT_GE(refreshed->LastSeen, before);
    EXPECT_LE(refreshed->LastSeen, after);
    // This compares addresses, not claims. It leaves out the GET case where the handler sees b
    // from the query while a from the cookie is refreshed.
    if (c.session == c.refreshed) EXPECT_EQ(*rec.seen->session, *refreshed) << "the handler sees the refreshed claims";

    auto cookies = sent.Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::vector<std::string> allowed;
    // The cookie must carry the very token of the response header. A request that crosses a second
    // boundary has two acceptable expiry texts, hence a list instead of one string.
    for (const auto& expiry : ExpectedExpiries(before, after))
      allowed.push_back("Authorization=" + *token + "; Path=/; Domain=example.com; Expires=" + expiry +
                        "; HttpOnly; Secure");
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), cookies[0]) != allowed.end())
        << cookies[0] << "\nexpected " << allowed.front();
  }
}

// Registered claims of a token issued elsewhere survive the refresh.
TEST_F(SessionMiddlewareTest, RefreshKeepsRegisteredClaims) {
  jwt::JwtAdapter c = Claims("session-r", "user-r");
  c.Registered.iss = "accounts";
  c.Registered.aud = "site";
  // Timestamp counts milliseconds while exp counts seconds, so the value is divided before an hour
  // is added. It lies ahead of the clock, so the token has not expired when it is sent.
  c.Registered.exp = jwt::Timestamp() / 1000 + 3600;
  c.Registered.sub = "user-r";
  auto req = MakeRequest("POST", "/support/send", {{"Authorization", "Bearer " + Sign(c)}});
  auto out = testing::Run(Chain(), req);
  ASSERT_EQ(out->w.FinalStatus(), 200);
  auto refreshed = jwt::Decode(out->w.SentHeaders().GetOr("Authorization"));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->Registered.iss, "accounts");
  EXPECT_EQ(refreshed->Registered.aud, "site");
  EXPECT_EQ(refreshed->Registered.exp, c.Registered.exp);
  EXPECT_EQ(refreshed->Registered.sub, "user-r");
  EXPECT_EQ(refreshed->User, "user-r");
  EXPECT_EQ(refreshed->Tariff, 3);
}

// The Domain attribute follows the setting; the attribute order is fixed.
TEST_F(SessionMiddlewareTest, CookieDomainSetting) {
  struct Case {
    std::string setting;
    std::string attribute;  // what follows "; Path=/" before "; Expires="
  };
  // A leading dot is dropped from the setting, and an empty setting leaves the Domain attribute
  // out altogether.
  const std::vector<Case> cases = {
      {"example.com", "; Domain=example.com"},
      {".example.com", "; Domain=example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    mw.cookieDomain = c.setting;
    auto req = MakeRequest("POST", "/support/send", {{"Authorization", tokA}});
    auto out = testing::Run(Chain(), req);
    ASSERT_EQ(out->w.FinalStatus(), 200);
    std::string cookie = out->w.SentHeaders().GetOr("Set-Cookie");
    // The expected start is built from the token this response sent, since every refresh signs a
    // new one, and it stops before the date, which depends on the clock.
    std::string head =
        "Authorization=" + out->w.SentHeaders().GetOr("Authorization") + "; Path=/" + c.attribute + "; Expires=";
    EXPECT_EQ(cookie.substr(0, head.size()), head);
    EXPECT_TRUE(cookie.ends_with(" GMT; HttpOnly; Secure")) << cookie;
    EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
    EXPECT_EQ(cookie.find("SameSite"), std::string::npos);
  }
}

// A refreshed token that cannot be signed: ErrorJwtEncode, then
// ErrorJwtAccess with the same error, and a bare 401.
TEST_F(SessionMiddlewareTest, SigningFailureRefuses) {
  // Replaces the step that writes the refreshed token. The key is changed only around
  // setJwtHeader, because the incoming token must first be accepted under the usual key; the
  // status is held in st so that the key is back before returning.
  auto without_key = [](jwt::JwtAdapter& claims, http::ResponseWriter& w, const eventlog::Logger& logger,
                        std::string_view domain) {
    jwt::SetSessionKey("");
    Status st = setJwtHeader(claims, w, logger, domain);
    jwt::SetSessionKey("test key");
    return st;
  };
  // Chain() is not used here because SessionMiddleware takes the writing step as an argument,
  // which lets the test swap that step alone.
  auto chain = detail::SessionMiddleware(mw, mw.MiddlewareGetJwt(rec.Handler()), without_key);
  auto req = MakeRequest("POST", "/support/send", {{"Authorization", "Bearer " + tokA}});
  auto out = testing::Run(chain, req);
  EXPECT_EQ(out->w.FinalStatus(), 401);
  EXPECT_EQ(out->w.Body(), "");
  EXPECT_FALSE(out->w.SentHeaders().Has("Authorization"));
  EXPECT_FALSE(out->w.SentHeaders().Has("Set-Cookie"));
  // The refresh comes before the handler, so a token that cannot be signed stops the request
  // before any work is done.
  EXPECT_EQ(rec.seen->calls, 0);
  auto entries = sink->Entries();
  // The fixture's sink is new for this test, so the total is exact: one entry from the signing
  // step, then one from the refusal.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, kEncodeEvent);
  EXPECT_EQ(entries[1].message, kAccessEvent);
  EXPECT_FALSE(entries[0].Text("Err").empty());
  EXPECT_EQ(entries[0].Text("Err"), entries[1].Text("Err"));
}

// Correctly signed tokens whose numbers do not fit their claims are refused
// like any bad token (found by fuzzing the decoder: the conversion of such
// numbers must be checked before it is made).
TEST_F(SessionMiddlewareTest, OutOfRangeNumbersAreRefused) {
  // 9223372036854775808.0 is 2^63, one past the largest signed 64-bit value, and -1e19 lies below
  // the smallest. Tariff 256 is one past what a byte holds. In the second payload the later,
  // fitting "LAstSeen" does not make up for the oversized "LastSeen".
  const std::vector<std::string> payloads = {
      R"({"ID":"i","Session":"s","Created":17000000001700000000000})",
      R"({"ID":"i","Session":"s","LastSeen":170000000000000000000,"LAstSeen":1})",
      R"({"ID":"i","Session":"s","Created":9223372036854775808.0})",
      R"({"ID":"i","Session":"s","Created":-1e19})",
      R"({"ID":"i","Session":"s","Tariff":1e300})",
      R"({"ID":"i","Session":"s","Tariff":256})",
      R"({"ID":"i","Session":"s","exp":1e40})",
  };
  // The control case: it shows that SignPayload makes tokens the decoder accepts, so the refusals
  // below come from the numbers and not from the signature.
  auto accepted = SignPayload(R"({"ID":"i","Session":"s","Created":1.7e12})", "test key");
  ASSERT_TRUE(jwt::Decode(accepted).ok()) << "a whole number written as a double fits";
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    auto req = MakeRequest("POST", "/support/send", {{"Authorization", "Bearer " + SignPayload(payload, "test key")}});
    auto out = testing::Run(Chain(), req);
    EXPECT_EQ(out->w.FinalStatus(), 401);
    EXPECT_EQ(rec.seen->calls, 0);
    ASSERT_FALSE(sink->Entries().empty());
    EXPECT_EQ(sink->Entries().back().message, kAccessEvent);
  }
}

// Headers set further out (the cross-origin wrapper) stay on a refusal.
TEST_F(SessionMiddlewareTest, RefusalKeepsOuterHeaders) {
  auto req = MakeRequest("POST", "/support/send");
  testing::Outcome out;
  // Set on the writer before the chain runs, as an outer wrapper would do it. RunInto takes this
  // prepared outcome, where Run makes its own.
  out.w.Header().Set("Access-Control-Allow-Origin", "*");
  testing::RunInto(Chain(), req, out);
  EXPECT_EQ(out.w.FinalStatus(), 401);
  EXPECT_EQ(out.w.SentHeaders().GetOr("Access-Control-Allow-Origin"), "*");
}

// A missing value and a value of another type under the right key both give null, so callers need
// one check for either.
TEST(SessionOfTest, FindsOnlyClaimsUnderTheKey) {
  EXPECT_EQ(SessionOf(Context::Background()), nullptr);
  auto wrong_type = Context::Background().WithValue(jwt::kContextKey, std::string("not claims"));
  EXPECT_EQ(SessionOf(wrong_type), nullptr);
  auto claims = std::make_shared<jwt::JwtAdapter>(Claims("s"));
  // The "url" value is added on top of the claims, so the lookup has to reach past the newest
  // entry.
  auto ctx = Context::Background().WithValue(jwt::kContextKey, claims).WithValue("url", std::string("t"));
  // Equality of shared pointers compares addresses: the caller gets the stored claims object
  // itself, not a copy.
  EXPECT_EQ(SessionOf(ctx), claims);
}

}  // namespace
}  // namespace tovane::middleware
