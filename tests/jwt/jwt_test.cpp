/*
 * Checks session tokens from both ends: claims are encoded into a signed three-part text and
 * decoded back, and tokens signed by hand with chosen headers, payloads and digests are decoded to
 * see which are refused and with what error. The signing key is state shared by the whole process,
 * so the fixture installs one before each test, and a test that switches keys puts the first one
 * back before relying on it. Time checks run against the system clock unless a ManualClock is
 * handed in. Later tests repeat calls with the same token or claims, to show that remembered
 * results still follow the clock, the key and the claims.
 */
#include "jwt/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "jwt/test_support.hpp"
#include "model/id.hpp"
#include "support/manual_clock.hpp"

namespace tovane::jwt {
namespace {

namespace bj = boost::json;
using tokentest::Base64Url;
using tokentest::SignedToken;

// Used both through SetSessionKey and directly by the signing helpers. The two must agree, or the
// hand-signed tokens would fail on their signature before the content under test mattered.
constexpr const char* kKey = "a session key of reasonable length, 48 bytes...";

// Whole seconds, the unit of exp, iat and nbf. Created and LastSeen are in milliseconds, so the
// two kinds of value must not be mixed.
std::int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// GoogleTest runs TearDown even when an ASSERT ends a test early, so a key switched in the middle
// of a test does not reach the next one.
class SessionToken : public ::testing::Test {
 protected:
  void SetUp() override { SetSessionKey(kKey); }
  void TearDown() override { SetSessionKey(""); }
};

// The values are fixed, so two calls give equal claims. Registered is left alone, so a token made
// from these has no exp and does not expire while a test runs.
JwtAdapter SampleClaims() {
  JwtAdapter c;
  c.ID = "cq0kbd8e3m1k0a8h1v0g";
  c.Session = "cq0kbd8e3m1k0a8h1v10";
  c.User = "65f0c0ffee0ddba11ad0beef";
  c.Tariff = 200;
  c.Created = 1717234200123;
  c.LastSeen = 1717234299456;
  return c;
}

TEST_F(SessionToken, EncodeWritesTheFixedHeaderAndClaimsInOrder) {
  JwtAdapter c = SampleClaims();
  c.Registered.sub = "<sub>";
  c.Registered.aud = "site";
  c.Registered.exp = NowSec() + 3600;
  auto token = c.Encode();
  ASSERT_TRUE(token.ok()) << token.error().message;
  auto again = c.Encode();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*token, *again);  // same claims, same text

  // The two dots split the token: header before the first, payload between them, signature after
  // the last. The text up to the last dot is what gets signed.
  auto first_dot = token->find('.');
  auto last_dot = token->rfind('.');
  EXPECT_EQ(token->substr(0, first_dot), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(token->find('='), std::string::npos);  // no padding anywhere
  const std::string payload = tokentest::Base64UrlDecode(token->substr(first_dot + 1, last_dot - first_dot - 1));
  // Comparing the whole text pins the order, the spacing and the escapes at once. The raw string
  // keeps its backslashes as written, and the unset iat, nbf, iss and jti must be absent.
  EXPECT_EQ(payload, R"({"ID":"cq0kbd8e3m1k0a8h1v0g","Session":"cq0kbd8e3m1k0a8h1v10",)"
                     R"("User":"65f0c0ffee0ddba11ad0beef","Tariff":200,"Created":1717234200123,)"
                     R"("LastSeen":1717234299456,"aud":"site","exp":)" +
                         std::to_string(c.Registered.exp) + R"(,"sub":"\u003csub\u003e"})");
  // The signature is HMAC-SHA-256 of header.payload under the key.
  EXPECT_EQ(token->substr(last_dot + 1), Base64Url(tokentest::Hmac(EVP_sha256(), kKey, token->substr(0, last_dot))));

  auto back = Decode(*token);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, c);
}

TEST_F(SessionToken, RegisteredClaimsAppearOnlyWhenSetInTheirOrder) {
  JwtAdapter c;
  // With exp a minute ahead and iat and nbf a minute back, the token passes the time checks when
  // it is decoded below.
  c.Registered = {"a", NowSec() + 60, "j", NowSec() - 60, "i", NowSec() - 60, "s"};
  auto token = c.Encode();
  ASSERT_TRUE(token.ok());
  auto parts = tokentest::Split(*token);
  bj::object payload = bj::parse(tokentest::Base64UrlDecode(parts[1])).as_object();
  std::vector<std::string> keys;
  // A boost::json object iterates in insertion order, so this lists the claims as they stand in
  // the payload text. The first six appear although this test never set them; only the registered
  // ones are left out when unset.
  for (const auto& kv : payload) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Session", "User", "Tariff", "Created", "LastSeen", "aud", "exp",
                                            "jti", "iat", "iss", "nbf", "sub"}));
  auto back = Decode(*token);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->Registered, c.Registered);
}

// Tokens signed here with chosen headers and payloads, and what Decode makes of them.
TEST_F(SessionToken, DecodeAcceptsAndRefusesByTheTokensContent) {
  // Read once for the whole table. Values a minute ahead stay ahead while the loop runs, and past
  // values only move further back.
  const std::int64_t now = NowSec();
  // Has no braces, so a case can append claims of its own before closing the object.
  const std::string base = R"("ID":"i","Session":"s","User":"u","Tariff":7,"Created":1,"LastSeen":2)";
  // One token to sign and the expected outcome. The digest is chosen apart from the header's alg,
  // so a case can claim one algorithm and be signed with another.
  struct Case {
    std::string name;
    std::string header;
    std::string payload;
    const EVP_MD* md;
    bool padded;
    bool accepted;
    std::string error;  // a part of the refusal's text
  };
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // In the refused rows other than the last, the text is signed with the right key and SHA-256, so
  // the expected error names the bad content. The last row claims HS512 over a SHA-256 signature
  // and must fail on the signature itself. Tariff must fit 0 to 255, hence the rows with 256 and
  // -1. An old Created does not expire a token; only exp does.
  const std::vector<Case> cases = {
      {"plain", hs256, "{" + base + "}", EVP_sha256(), false, true, ""},
      {"padded parts", hs256, "{" + base + R"(,"x":"ab"})", EVP_sha256(), true, true, ""},
      {"HS384", R"({"alg":"HS384"})", "{" + base + "}", EVP_sha384(), false, true, ""},
      {"HS512", R"({"typ":"JWT","alg":"HS512"})", "{" + base + "}", EVP_sha512(), false, true, ""},
      {"extra claim", hs256, "{" + base + R"(,"Role":"admin","nested":{"a":[1]}})", EVP_sha256(), false, true, ""},
      {"no exp, old Created", hs256, R"({"Created":1,"Session":"s"})", EVP_sha256(), false, true, ""},
      {"exp ahead", hs256, "{" + base + ",\"exp\":" + std::to_string(now + 60) + "}", EVP_sha256(), false, true, ""},
      {"iat and nbf past", hs256,
       "{" + base + ",\"iat\":" + std::to_string(now - 5) + ",\"nbf\":" + std::to_string(now - 5) + "}", EVP_sha256(),
       false, true, ""},
      {"alg none", R"({"alg":"none"})", "{" + base + "}", EVP_sha256(), false, false,
       "unexpected signing method: none"},
      {"RS256", R"({"alg":"RS256"})", "{" + base + "}", EVP_sha256(), false, false, "unexpected signing method: RS256"},
      {"ES256", R"({"alg":"ES256"})", "{" + base + "}", EVP_sha256(), false, false, "unexpected signing method: ES256"},
      {"PS512", R"({"alg":"PS512"})", "{" + base + "}", EVP_sha256(), false, false, "unexpected signing method: PS512"},
      {"EdDSA", R"({"alg":"EdDSA"})", "{" + base + "}", EVP_sha256(), false, false, "unexpected signing method: EdDSA"},
      {"unknown alg", R"({"alg":"HS999"})", "{" + base + "}", EVP_sha256(), false, false, "HS999 is unknown"},
      {"lower-case alg", R"({"alg":"hs256"})", "{" + base + "}", EVP_sha256(), false, false, "is unknown"},
      {"missing alg", R"({"typ":"JWT"})", "{" + base + "}", EVP_sha256(), false, false, "signing method"},
      {"numeric alg", R"({"alg":256})", "{" + base + "}", EVP_sha256(), false, false, "signing method"},
      {"header not JSON", "alg:HS256", "{" + base + "}", EVP_sha256(), false, false, "header"},
      {"payload not an object", hs256, "[1,2]", EVP_sha256(), false, false, "claims"},
      {"Tariff above 255", hs256, R"({"Tariff":256})", EVP_sha256(), false, false, "Tariff"},
      {"negative Tariff", hs256, R"({"Tariff":-1})", EVP_sha256(), false, false, "Tariff"},
      {"text Created", hs256, R"({"Created":"1717234200123"})", EVP_sha256(), false, false, "Created"},
      {"numeric User", hs256, R"({"User":5})", EVP_sha256(), false, false, "User"},
      {"text exp", hs256, R"({"exp":"soon"})", EVP_sha256(), false, false, "exp"},
      {"exp one second past", hs256, "{" + base + ",\"exp\":" + std::to_string(now - 1) + "}", EVP_sha256(), false,
       false, "expired"},
      {"iat ahead", hs256, "{" + base + ",\"iat\":" + std::to_string(now + 60) + "}", EVP_sha256(), false, false,
       "before issued"},
      {"nbf ahead", hs256, "{" + base + ",\"nbf\":" + std::to_string(now + 60) + "}", EVP_sha256(), false, false,
       "not valid yet"},
      {"HS512 header, HS256 signature", R"({"alg":"HS512"})", "{" + base + "}", EVP_sha256(), false, false,
       "signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Decode(SignedToken(c.header, c.payload, c.md, kKey, c.padded));
    EXPECT_EQ(result.ok(), c.accepted) << (result.ok() ? std::string("accepted") : result.error().message);
    // Both conditions are needed: if a token is wrongly accepted, the check above has already
    // failed and there is no error to read.
    if (!c.accepted && !result.ok()) {
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
      // For real algorithms that are not allowed, the whole message is fixed, not just a part of
      // it.
      if (c.error.starts_with("unexpected")) EXPECT_EQ(result.error().message, c.error);
    }
    // Tariff 7 marks payloads built from base. The accepted row without it carries other claims
    // and would fail these comparisons.
    if (c.accepted && result.ok() && c.payload.find("\"Tariff\":7") != std::string::npos) {
      EXPECT_EQ(result->ID, "i");
      EXPECT_EQ(result->Session, "s");
      EXPECT_EQ(result->User, "u");
      EXPECT_EQ(result->Tariff, 7);
      EXPECT_EQ(result->Created, 1);
      EXPECT_EQ(result->LastSeen, 2);
    }
  }
}

// The time claims are judged by the clock handed to Decode: one token is
// refused before nbf and iat, accepted from them through exp, refused a
// second after exp.
TEST_F(SessionToken, TimeClaimsAreCheckedAgainstTheGivenClock) {
  const std::int64_t issued = 1'900'000'000;  // far from the system's time
  const std::string token = SignedToken(R"({"alg":"HS256"})",
                                        R"({"Session":"s","iat":)" + std::to_string(issued) + R"(,"nbf":)" +
                                            std::to_string(issued) + R"(,"exp":)" + std::to_string(issued + 60) + "}",
                                        EVP_sha256(), kKey, false);
  // With no clock argument the system's time is used. Both iat and nbf are ahead of it, so only
  // the refusal is checked, not which claim caused it.
  EXPECT_FALSE(Decode(token).ok()) << "the system's clock is years before nbf";
  struct Case {
    std::int64_t at;
    const char* error;  // nullptr: accepted
  };
  // With issued at 1,900,000,000, second 1,899,999,999 is too early, 1,900,000,000 and
  // 1,900,000,060 pass, and 1,900,000,061 is expired, so both ends are inclusive. One second
  // early, iat and nbf both fail, and the message reported is the one for iat.
  for (const Case& c : {Case{issued - 1, "token used before issued"}, Case{issued, nullptr}, Case{issued + 60, nullptr},
                        Case{issued + 61, "token is expired"}}) {
    SCOPED_TRACE(c.at - issued);
    const testing_support::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(c.at)));
    auto decoded = Decode(token, clock);
    // ASSERT rather than EXPECT, because the lines below read the error or the claims according to
    // c.error and need the result to be of that kind.
    ASSERT_EQ(decoded.ok(), c.error == nullptr) << (decoded.ok() ? "accepted" : decoded.error().message);
    if (c.error) EXPECT_EQ(decoded.error().message, c.error);
    if (!c.error) EXPECT_TRUE(decoded->Valid(clock).ok());
  }
}

TEST_F(SessionToken, ClaimNamesMatchWithoutRegardToCaseAndUnknownOnesAreDropped) {
  auto decoded =
      Decode(SignedToken(R"({"alg":"HS256"})", R"({"session":"s1","USER":"u1","tariff":3,"lastseen":9,"Extra":true})",
                         EVP_sha256(), kKey, false));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->Session, "s1");
  EXPECT_EQ(decoded->User, "u1");
  EXPECT_EQ(decoded->Tariff, 3);
  EXPECT_EQ(decoded->LastSeen, 9);
  // Encoding again writes the claims under their own spelling, so "session" comes back as
  // "Session", and a claim with no field to hold it cannot survive the round trip.
  auto reencoded = decoded->Encode();
  ASSERT_TRUE(reencoded.ok());
  std::string payload = tokentest::Base64UrlDecode(tokentest::Split(*reencoded)[1]);
  EXPECT_EQ(payload.find("Extra"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("Session":"s1")"), std::string::npos) << payload;
}

TEST_F(SessionToken, RefusesMalformedShapesAndForeignSignatures) {
  auto good = SampleClaims().Encode();
  ASSERT_TRUE(good.ok());
  auto parts = tokentest::Split(*good);
  // Well-formed base64url, so the token fails because the old signature does not cover this text,
  // not because of its shape.
  std::string tampered_payload = Base64Url(R"({"ID":"x","User":"admin"})");
  JwtAdapter other_key_claims = SampleClaims();
  // The key is switched just long enough to sign one token. It must be restored before the loop,
  // or the good token would be refused too.
  SetSessionKey("another key");
  std::string other_key_token = *other_key_claims.Encode();
  SetSessionKey(kKey);

  // Each row breaks one thing. The fixed header is 36 characters, whole groups of four, so a "="
  // after it is misplaced. A SHA-256 signature takes 43 characters; cutting two leaves 41, a
  // length that unpadded base64 cannot have. "+" and "/" belong to the standard alphabet, not the
  // URL one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"two parts", parts[0] + "." + parts[1]},
      {"four parts", *good + ".x"},
      {"tampered payload", parts[0] + "." + tampered_payload + "." + parts[2]},
      {"other key", other_key_token},
      {"no signature", parts[0] + "." + parts[1] + "."},
      {"bad base64 in signature", parts[0] + "." + parts[1] + "." + parts[2] + "*"},
      {"standard base64 alphabet", parts[0] + "." + parts[1] + "." + parts[2] + "+/"},
      {"bad padding", parts[0] + "=." + parts[1] + "." + parts[2]},
      {"truncated signature", parts[0] + "." + parts[1] + "." + parts[2].substr(0, parts[2].size() - 2)},
  };
  for (const auto& [name, token] : bad) EXPECT_FALSE(Decode(token).ok()) << name;
  // The unaltered token still decodes, so the refusals above come from the changes made to it.
  EXPECT_TRUE(Decode(*good).ok());
}

// The same bytes written with the unused low bits of the last character set:
// a decoder that ignores those bits reads it as `segment` itself.
std::string WithUnusedBitsSet(const std::string& segment) {
  // A character's position here is its 6-bit value, so the order matters.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = segment;
  // Padding carries no data, so the last character that does is found by stepping back over any
  // "=".
  std::size_t data_chars = out.size();
  while (data_chars > 0 && out[data_chars - 1] == '=') --data_chars;
  EXPECT_NE(data_chars % 4, 0u) << "a segment of whole 3-byte groups has no unused bits";
  char& last = out[data_chars - 1];
  // Two leftover characters carry 12 bits for one byte, three carry 18 bits for two, so the lowest
  // bit is spare either way. An encoder leaves it zero, so setting it changes the text but not the
  // bytes: "A" (0) becomes "B" (1).
  last = kAlphabet[kAlphabet.find(last) | 1u];
  return out;
}

TEST_F(SessionToken, HostileTokensAreRefused) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string base = R"("ID":"i","Session":"s","User":"u")";
  // Takes the members without braces and signs them correctly, so a refusal comes from the claims
  // or from later edits to the text.
  auto signed_with = [&](const std::string& payload, bool padded = false) {
    return SignedToken(hs256, "{" + payload + "}", EVP_sha256(), kKey, padded);
  };
  // A payload whose encoding ends inside a 3-byte group, so its last
  // character has unused bits (the HS256 signature always has: 32 bytes).
  std::string odd_payload = base + R"(,"x":"a")";
  while (Base64Url("{" + odd_payload + "}").size() % 4 == 0) odd_payload += " ";
  // The loop above adds at most one space: a byte past a whole 3-byte group gives two extra
  // characters. Space before the closing brace changes no claim.
  const std::string good = signed_with(odd_payload);
  const std::string good_padded = signed_with(odd_payload, true);
  // Both forms must be accepted unaltered, or the refusals below would prove nothing about the
  // changed bits.
  ASSERT_TRUE(Decode(good).ok());
  ASSERT_TRUE(Decode(good_padded).ok());
  auto parts = tokentest::Split(good);
  auto padded_parts = tokentest::Split(good_padded);

  struct Case {
    std::string name;
    std::string token;
    std::string error;  // a part of the refusal's text
  };
  // An exp present in the token is judged even when it is 0, whatever its letter case or number
  // form. The last row also breaks the signature, since the signed text changed, yet the error
  // expected is the one about the claims.
  const std::vector<Case> cases = {
      {"exp 0 is 1970", signed_with(base + R"(,"exp":0)"), "expired"},
      {"exp 0 under another case", signed_with(base + R"(,"EXP":0)"), "expired"},
      {"exp 0 as a float", signed_with(base + R"(,"exp":0.0)"), "expired"},
      {"exp before 1970", signed_with(base + R"(,"exp":-1)"), "expired"},
      {"signature with unused bits set", parts[0] + "." + parts[1] + "." + WithUnusedBitsSet(parts[2]), "signature"},
      {"padded signature with unused bits set",
       padded_parts[0] + "." + padded_parts[1] + "." + WithUnusedBitsSet(padded_parts[2]), "signature"},
      {"claims with unused bits set", parts[0] + "." + WithUnusedBitsSet(parts[1]) + "." + parts[2], "claims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Decode(c.token);
    if (result.ok()) {
      // Records the failure and moves on, since an accepted token has no error to inspect and the
      // other cases should still run.
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().kind, ErrorKind::kUnauthenticated);
  }
  // An exp of 0 in the claims record means "unset": such claims encode to a
  // token without exp, which is accepted.
  JwtAdapter unset = SampleClaims();
  unset.Registered.exp = 0;
  auto token = unset.Encode();
  ASSERT_TRUE(token.ok());
  // A plain text search is enough, because none of the sample values contains "exp".
  EXPECT_EQ(tokentest::Base64UrlDecode(tokentest::Split(*token)[1]).find("exp"), std::string::npos);
  EXPECT_TRUE(Decode(*token).ok());
}

// A token verified once is remembered by its thread; what is remembered must
// still be judged as a token seen the first time.
TEST_F(SessionToken, ARememberedTokenIsStillJudgedByItsTimeItsBytesAndTheKey) {
  const std::int64_t issued = 1'900'000'000;
  const std::string token = SignedToken(
      R"({"alg":"HS256"})", R"({"Session":"s","exp":)" + std::to_string(issued + 60) + "}", EVP_sha256(), kKey, false);
  testing_support::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(issued))};
  // The first call verifies the token in full; the second gives a remembered result the chance to
  // be used.
  ASSERT_TRUE(Decode(token, clock).ok());
  ASSERT_TRUE(Decode(token, clock).ok()) << "the same token again";

  // One byte changed anywhere (the signature's last and first characters, a
  // claim) is verified from scratch and refused.
  const auto parts = tokentest::Split(token);
  // Writes "A", or "B" where "A" already stands, so the result always differs from the token.
  auto changed = [&](std::size_t at) {
    std::string t = token;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // The header takes 20 characters and the payload 43. With two dots between, the signature starts
  // at 20 + 43 + 2 = 65, and index 23 is the payload's third character.
  for (std::size_t at : {token.size() - 1, parts[0].size() + parts[1].size() + 2, parts[0].size() + 3}) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(Decode(changed(at), clock).ok());
  }
  EXPECT_FALSE(Decode(token + "A", clock).ok());
  EXPECT_FALSE(Decode(token.substr(0, token.size() - 1), clock).ok());

  // exp is 60 seconds after the clock's start, so 61 seconds is the first whole second past it.
  clock.Advance(std::chrono::seconds(61));
  auto expired = Decode(token, clock);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message, "token is expired");

  clock.Advance(std::chrono::seconds(-61));
  ASSERT_TRUE(Decode(token, clock).ok()) << "expiry is judged at each use, not remembered";
  SetSessionKey("a different key");
  EXPECT_FALSE(Decode(token, clock).ok()) << "a token verified under the old key";
  SetSessionKey(kKey);
  EXPECT_TRUE(Decode(token, clock).ok());
}

// Tokens remembered by one thread mean nothing to another, and many distinct
// tokens (more than a thread keeps) all decode to their own claims.
TEST_F(SessionToken, ManyTokensDecodeToTheirOwnClaimsOnEveryThread) {
  // Each token is kept with the claims it was made from, so a lookup that returned another token's
  // claims would show up as a mismatch.
  std::vector<std::pair<std::string, JwtAdapter>> tokens;
  for (int i = 0; i < 100; ++i) {
    JwtAdapter c = SampleClaims();
    c.User = "user-" + std::to_string(i);
    c.LastSeen += i;
    auto t = c.Encode();
    ASSERT_TRUE(t.ok());
    tokens.emplace_back(*t, c);
  }
  // The second round meets each token again after 99 others have been decoded. An ASSERT in here
  // leaves only the lambda, not the test.
  auto check_all = [&] {
    for (int round = 0; round < 2; ++round)
      for (const auto& [token, claims] : tokens) {
        auto back = Decode(token);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, claims);
      }
  };
  check_all();
  // Runs after this thread has decoded everything, and relies on the key set by the main thread
  // being seen by the new one.
  std::thread other(check_all);
  // The lambda holds tokens by reference, so the thread must end before the test returns.
  other.join();
}

// The signed token follows every change of the claims and of the key.
TEST_F(SessionToken, EncodingFollowsTheClaimsAndTheKey) {
  JwtAdapter c = SampleClaims();
  const std::string first = *c.Encode();
  c.LastSeen += 1;
  const std::string second = *c.Encode();
  // One millisecond in LastSeen is enough to need a new signature.
  EXPECT_NE(first, second);
  EXPECT_EQ(Decode(second)->LastSeen, c.LastSeen);
  SetSessionKey("a different key");
  const std::string other_key = *c.Encode();
  EXPECT_NE(other_key, second);
  EXPECT_TRUE(Decode(other_key).ok());
  SetSessionKey(kKey);
  EXPECT_FALSE(Decode(other_key).ok());
  // Back under the first key, the same claims give the same text as before, so nothing from the
  // other key lingers.
  EXPECT_EQ(*c.Encode(), second);
}

// The view of the remembered token reads as the copied token, follows the
// claims and the key, and never hands out a token signed under another key.
TEST_F(SessionToken, EncodeViewMatchesEncode) {
  JwtAdapter c = SampleClaims();
  struct Step {
    const char* what;
    void (*change)(JwtAdapter&);
  };
  // The steps build on one another, all changing the same claims. The second changes nothing, so
  // it asks for a token that was just signed.
  const std::vector<Step> steps = {
      {"first signing", [](JwtAdapter&) {}},
      {"the same claims again", [](JwtAdapter&) {}},
      {"a later LastSeen", [](JwtAdapter& x) { x.LastSeen += 1000; }},
      {"another user", [](JwtAdapter& x) { x.SetUserID("someone-else"); }},
  };
  for (const auto& step : steps) {
    step.change(c);
    auto view = c.EncodeView();
    ASSERT_TRUE(view.ok()) << step.what;
    // Copied at once, because the view does not own its text and the calls that follow may replace
    // what it points to.
    const std::string viewed(*view);
    auto copied = c.Encode();
    ASSERT_TRUE(copied.ok()) << step.what;
    EXPECT_EQ(viewed, *copied) << step.what;
    auto back = Decode(viewed);
    ASSERT_TRUE(back.ok()) << step.what;
    EXPECT_EQ(*back, c) << step.what;
  }
  const std::string under_old_key(*c.EncodeView());
  SetSessionKey("");
  // A missing key must be an error here, even though a token for these very claims was signed a
  // moment ago.
  EXPECT_FALSE(c.EncodeView().ok());
  SetSessionKey("a different key");
  auto fresh = c.EncodeView();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(std::string(*fresh), under_old_key);
  SetSessionKey(kKey);
  EXPECT_EQ(std::string(*c.EncodeView()), under_old_key);
}

// Stands outside the fixture, so it sets its own key and leaves none behind. The token is made
// while a key exists, so the failed Decode is due to the missing key and not to a bad token.
TEST(SessionKey, EncodeAndDecodeFailClearlyWithoutAKey) {
  SetSessionKey("k");
  auto token = SampleClaims().Encode();
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(HasSessionKey());
  SetSessionKey("");
  EXPECT_FALSE(HasSessionKey());
  auto enc = SampleClaims().Encode();
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message, "session key is not set");
  auto dec = Decode(*token);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message, "session key is not set");
}

TEST(Claims, InitSettersAndTimeChecks) {
  JwtAdapter c = SampleClaims();
  c.Registered.iss = "kept";
  const std::string id = c.ID, session = c.Session;
  // Init starts a new session for the same ID: it replaces Session, clears User and Tariff, sets
  // both times to one value and leaves the registered claims alone.
  c.Init();
  EXPECT_EQ(c.ID, id);
  EXPECT_NE(c.Session, session);
  EXPECT_TRUE(model::ParseID(c.Session).ok());
  EXPECT_EQ(c.User, "");
  EXPECT_EQ(c.Tariff, 0);
  EXPECT_EQ(c.Created, c.LastSeen);
  // Allows a second between the time Init took and this reading.
  EXPECT_LE(std::abs(c.Created - Timestamp()), 1000);
  EXPECT_EQ(c.Registered.iss, "kept");

  JwtAdapter fresh;
  // With no ID to keep, Init makes one, separate from the session's.
  fresh.Init();
  EXPECT_TRUE(model::ParseID(fresh.ID).ok());
  EXPECT_NE(fresh.ID, fresh.Session);

  c.SetUserID("u");
  c.SetTariff(9);
  EXPECT_EQ(c.GetUserID(), "u");
  EXPECT_EQ(c.GetTariff(), 9);
  c.SetSessionID("new-session");
  EXPECT_EQ(c.GetSessionID(), "new-session");
  // Changing the session also drops the user, so a caller must set the session first and the user
  // after it.
  EXPECT_EQ(c.GetUserID(), "");

  const std::int64_t now = NowSec();
  struct Case {
    RegisteredClaims r;
    bool valid;
  };
  // The time fields stand second, fourth and sixth: exp, iat, nbf. Zero means unset and passes. A
  // value five seconds ahead is right for exp but refused for iat or nbf.
  for (const Case& k :
       {Case{{}, true}, Case{{"", now + 5, "", 0, "", 0, ""}, true}, Case{{"", now - 1, "", 0, "", 0, ""}, false},
        Case{{"", 0, "", now + 5, "", 0, ""}, false}, Case{{"", 0, "", 0, "", now + 5, ""}, false},
        Case{{"", 0, "", now - 5, "", now - 5, ""}, true}}) {
    JwtAdapter v;
    v.Registered = k.r;
    EXPECT_EQ(v.Valid().ok(), k.valid) << k.r.exp << " " << k.r.iat << " " << k.r.nbf;
  }
}

TEST(Claims, PerClaimChecksPassUnsetClaimsUnlessRequired) {
  RegisteredClaims unset;
  RegisteredClaims set{"aud1", 100, "", 50, "iss1", 60, ""};
  struct Case {
    const char* name;
    // A reference, so unset and set must outlive the table.
    const RegisteredClaims& r;
    bool required;
    bool aud, iss, exp, iat, nbf;  // checked against "aud1", "iss1" and now = 80
  };
  // For the set row, 80 lies after iat 50 and nbf 60 and before exp 100, so every check passes.
  // Required matters only for unset claims, turning a pass into a failure.
  const Case cases[] = {
      {"unset, optional", unset, false, true, true, true, true, true},
      {"unset, required", unset, true, false, false, false, false, false},
      {"set", set, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.VerifyAudience("aud1", c.required), c.aud) << c.name;
    EXPECT_EQ(c.r.VerifyIssuer("iss1", c.required), c.iss) << c.name;
    EXPECT_EQ(c.r.VerifyExpiresAt(80, c.required), c.exp) << c.name;
    EXPECT_EQ(c.r.VerifyIssuedAt(80, c.required), c.iat) << c.name;
    EXPECT_EQ(c.r.VerifyNotBefore(80, c.required), c.nbf) << c.name;
  }
  EXPECT_FALSE(set.VerifyAudience("aud2", false));
  // "iss" is only the start of "iss1", so this shows the whole text must match.
  EXPECT_FALSE(set.VerifyIssuer("iss", false));
  // exp 100 still holds at 100 and fails at 101. iat 50 and nbf 60 fail one second early, at 49
  // and 59.
  EXPECT_TRUE(set.VerifyExpiresAt(100, false));
  EXPECT_FALSE(set.VerifyExpiresAt(101, false));
  EXPECT_FALSE(set.VerifyIssuedAt(49, false));
  EXPECT_FALSE(set.VerifyNotBefore(59, false));
}

TEST(Clock, TimestampIsMillisecondsOfTheSystemClock) {
  const std::int64_t before = NowSec();
  const std::int64_t ms = Timestamp();
  const std::int64_t after = NowSec();
  // NowSec drops the fraction, so the upper bound needs a whole extra second: if both readings are
  // 10, anything from 10,000 to 10,999 is right.
  EXPECT_GE(ms, before * 1000);
  EXPECT_LT(ms, (after + 1) * 1000);
  testing_support::ManualClock clock;
  // The clock's starting point shows in the result: 1,700,000,000,000 ms plus 1,234 ms. The
  // milliseconds must survive, not be rounded to seconds.
  clock.Advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(Timestamp(clock), 1'700'000'001'234);
}

}  // namespace
}  // namespace tovane::jwt
