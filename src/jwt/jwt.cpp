#include "jwt/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "core/json.hpp"
#include "model/id.hpp"

namespace tovane::jwt {

namespace bj = boost::json;

namespace {

// ---- session key -----------------------------------------------------------

// The key is wiped from memory when it is replaced or the process ends.
struct KeyHolder {
  std::mutex mu;
  std::shared_ptr<const std::string> key;
  // Counts key changes: what a thread remembers of tokens (see below) holds
  // for one key only.
  std::atomic<std::uint64_t> generation{0};
};

KeyHolder& Keys() {
  static KeyHolder holder;
  return holder;
}

std::shared_ptr<const std::string> CurrentKey() {
  KeyHolder& k = Keys();
  std::lock_guard lock(k.mu);
  return k.key;
}

std::uint64_t KeyGeneration() { return Keys().generation.load(std::memory_order_acquire); }

Error KeyMissing() { return Error(ErrorKind::kUnauthenticated, "session key is not set"); }

// ---- base64url -------------------------------------------------------------

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void AppendBase64Url(std::string& out, std::string_view in) {
  out.reserve(out.size() + (in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
    out += kB64Url[v & 63];
  }
  if (in.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
  }
}

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  AppendBase64Url(out, in);
  return out;
}

int B64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url, or padded to a multiple of four characters. Only the
// canonical form is read: the bits of the last character that carry no data
// must be zero, so every byte string has exactly one accepted text (a token
// cannot be altered without touching its signature).
Result<std::string> Base64UrlDecode(std::string_view in, std::string_view what) {
  auto bad = [&] {
    return Error(ErrorKind::kUnauthenticated, "token is malformed: could not base64 decode " + std::string(what));
  };
  if (!in.empty() && in.back() == '=') {
    if (in.size() % 4 != 0) return bad();
    std::size_t pad = in.ends_with("==") ? 2 : 1;
    in.remove_suffix(pad);
    if (in.size() % 4 == 0) return bad();
  }
  if (in.size() % 4 == 1) return bad();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = B64UrlValue(c);
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

// ---- signing methods -------------------------------------------------------

constexpr std::string_view kKnownMethods[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                              "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// The calling thread's HMAC context, kept keyed while the key and the
// digest stay the same: fetching the algorithm and keying a fresh context for
// every token (two of them per request: the check and the refreshed cookie)
// cost more than the hashing itself.
struct ThreadHmac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;  // what `ctx` is keyed for, with `key`
  std::string key;
  ThreadHmac() = default;
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;
  ~ThreadHmac() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// The MAC of `data` into `out` (EVP_MAX_MD_SIZE bytes); its length, or 0
// when it could not be computed.
std::size_t HmacInto(const EVP_MD* md, const std::string& key, std::string_view data, unsigned char* out) {
  thread_local ThreadHmac h;
  if (!h.mac) h.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (h.mac && !h.ctx) h.ctx = EVP_MAC_CTX_new(h.mac);
  if (!h.ctx) return 0;
  int ok = 0;
  if (h.md == md && h.key == key) {
    ok = EVP_MAC_init(h.ctx, nullptr, 0, nullptr);  // the same key again
  } else {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
                           OSSL_PARAM_construct_end()};
    h.md = nullptr;
    ok = EVP_MAC_init(h.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    if (ok) {
      h.md = md;
      h.key = key;
    }
  }
  std::size_t len = 0;
  if (!ok || !EVP_MAC_update(h.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(h.ctx, out, &len, EVP_MAX_MD_SIZE) || len == 0) {
    h.md = nullptr;  // keyed again next time
    return 0;
  }
  return len;
}

Result<std::string> Hmac(const EVP_MD* md, const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  const std::size_t len = HmacInto(md, key, data, out);
  if (len == 0) return Error("token signing failed: HMAC could not be computed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The header of every token this system issues: {"alg":"HS256","typ":"JWT"}.
const std::string& EncodedHeader() {
  static const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  return header;
}

// The claims as the payload decoder sees them: one flat record, so that the
// registered claims are matched like the session claims.
struct Payload {
  std::string ID;
  std::string Session;
  std::string User;
  std::uint8_t Tariff = 0;
  std::int64_t Created = 0;
  std::int64_t LastSeen = 0;
  std::string aud;
  std::optional<std::int64_t> exp;  // present and 0 is 1970, not "never"
  std::string jti;
  std::int64_t iat = 0;
  std::string iss;
  std::int64_t nbf = 0;
  std::string sub;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (ID, Session, User, Tariff, Created, LastSeen, aud, exp, jti, iat, iss, nbf, sub))

Status CheckTimes(const RegisteredClaims& r, std::int64_t now) {
  if (!r.VerifyExpiresAt(now, false)) return Error(ErrorKind::kUnauthenticated, "token is expired");
  if (!r.VerifyIssuedAt(now, false)) return Error(ErrorKind::kUnauthenticated, "token used before issued");
  if (!r.VerifyNotBefore(now, false)) return Error(ErrorKind::kUnauthenticated, "token is not valid yet");
  return Ok();
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- what a thread remembers of tokens ------------------------------------
//
// Every request with a session verifies its token and signs a refreshed one.
// Clients send the same token again and again (a page's requests within a
// second, the stream's reconnections), so each thread keeps the last tokens
// it verified, keyed by their full bytes, and the last token it signed with
// its claims. Both are tied to the key they were made with. A remembered
// token still has its time claims checked on every use, so expiry holds as
// for a token seen the first time; anything that differs in one byte is
// verified from scratch.

struct VerifiedToken {
  std::size_t hash = 0;
  std::uint64_t generation = 0;
  std::string token;
  JwtAdapter claims;
};

constexpr std::size_t kVerifiedTokens = 32;

struct VerifiedTokens {
  std::array<VerifiedToken, kVerifiedTokens> entries;
  std::size_t used = 0;
  std::size_t next = 0;  // the entry replaced next, oldest first

  // The claims of a token verified under this key generation, or null. The
  // hash picks candidates; the bytes are compared in constant time.
  const JwtAdapter* Find(std::string_view token, std::size_t hash, std::uint64_t generation) const {
    for (std::size_t i = 0; i < used; ++i) {
      const VerifiedToken& e = entries[i];
      if (e.hash == hash && e.generation == generation && e.token.size() == token.size() &&
          CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0)
        return &e.claims;
    }
    return nullptr;
  }
  void Remember(std::string_view token, std::size_t hash, std::uint64_t generation, const JwtAdapter& claims) {
    VerifiedToken& e = entries[next];
    e.hash = hash;
    e.generation = generation;
    e.token.assign(token);
    e.claims = claims;
    next = (next + 1) % kVerifiedTokens;
    used = std::max(used, next == 0 ? kVerifiedTokens : next);
  }
};

Result<JwtAdapter> Verify(std::string_view token, const Clock& clock);

VerifiedTokens& ThreadVerifiedTokens() {
  thread_local VerifiedTokens tokens;
  return tokens;
}

struct SignedToken {
  bool set = false;
  std::uint64_t generation = 0;
  JwtAdapter claims;
  std::string token;
};

SignedToken& ThreadSignedToken() {
  thread_local SignedToken last;
  return last;
}

}  // namespace

// ---- registered claims -----------------------------------------------------

bool RegisteredClaims::VerifyAudience(std::string_view want, bool required) const {
  if (aud.empty()) return !required;
  return ConstantTimeEquals(aud, want);
}
bool RegisteredClaims::VerifyIssuer(std::string_view want, bool required) const {
  if (iss.empty()) return !required;
  return ConstantTimeEquals(iss, want);
}
bool RegisteredClaims::VerifyExpiresAt(std::int64_t now, bool required) const {
  if (exp == 0) return !required;
  return now <= exp;
}
bool RegisteredClaims::VerifyIssuedAt(std::int64_t now, bool required) const {
  if (iat == 0) return !required;
  return now >= iat;
}
bool RegisteredClaims::VerifyNotBefore(std::int64_t now, bool required) const {
  if (nbf == 0) return !required;
  return now >= nbf;
}

// ---- claims ----------------------------------------------------------------

void JwtAdapter::Init() {
  if (ID.empty()) ID = model::NewID();
  Session = model::NewID();
  User.clear();
  Tariff = 0;
  Created = LastSeen = Timestamp();
}

void JwtAdapter::SetSessionID(std::string id) {
  Session = std::move(id);
  User.clear();
}

Status JwtAdapter::Valid(const Clock& clock) const { return CheckTimes(Registered, clock.UnixSeconds()); }

Result<std::string> JwtAdapter::Encode() const {
  auto token = EncodeView();
  if (!token) return token.error();
  return std::string(*token);
}

Result<std::string_view> JwtAdapter::EncodeView() const {
  // Encoding is deterministic: the same claims under the same key give the
  // same text.
  const std::uint64_t generation = KeyGeneration();
  SignedToken& last = ThreadSignedToken();
  if (last.set && last.generation == generation && last.claims == *this) return std::string_view(last.token);
  auto key = CurrentKey();
  if (!key) return KeyMissing();

  // The claims and their text live only while the token is made: their
  // memory comes from a buffer on the stack.
  unsigned char room[2048];
  bj::monotonic_resource mr(room, sizeof room);
  bj::value claims_value(bj::object_kind, bj::storage_ptr(&mr));
  bj::object& claims = claims_value.get_object();
  claims.reserve(13);
  claims.emplace("ID", ID);
  claims.emplace("Session", Session);
  claims.emplace("User", User);
  claims.emplace("Tariff", static_cast<std::uint64_t>(Tariff));
  claims.emplace("Created", Created);
  claims.emplace("LastSeen", LastSeen);
  const RegisteredClaims& r = Registered;
  if (!r.aud.empty()) claims.emplace("aud", r.aud);
  if (r.exp != 0) claims.emplace("exp", r.exp);
  if (!r.jti.empty()) claims.emplace("jti", r.jti);
  if (r.iat != 0) claims.emplace("iat", r.iat);
  if (!r.iss.empty()) claims.emplace("iss", r.iss);
  if (r.nbf != 0) claims.emplace("nbf", r.nbf);
  if (!r.sub.empty()) claims.emplace("sub", r.sub);

  // The text is made in strings of this thread that keep their room: the
  // finished token trades places with the thread's last one.
  thread_local std::string payload;
  thread_local std::string signing_input;
  payload.clear();
  json::AppendJson(payload, claims_value);
  signing_input.assign(EncodedHeader());
  signing_input += '.';
  AppendBase64Url(signing_input, payload);
  unsigned char sig[EVP_MAX_MD_SIZE];
  const std::size_t sig_len = HmacInto(EVP_sha256(), *key, signing_input, sig);
  if (sig_len == 0) return Error("token signing failed: HMAC could not be computed");
  signing_input += '.';
  AppendBase64Url(signing_input, std::string_view(reinterpret_cast<const char*>(sig), sig_len));
  // Forget the old token first: a failure below leaves nothing half-set.
  last.set = false;
  last.claims = *this;
  last.token.swap(signing_input);
  last.generation = generation;
  last.set = true;
  return std::string_view(last.token);
}

Result<JwtAdapter> Decode(std::string_view token, const Clock& clock) {
  const std::uint64_t generation = KeyGeneration();
  const std::size_t hash = std::hash<std::string_view>{}(token);
  VerifiedTokens& verified = ThreadVerifiedTokens();
  if (const JwtAdapter* known = verified.Find(token, hash, generation)) {
    if (auto s = known->Valid(clock); !s) return s.error();
    return *known;
  }
  auto claims = Verify(token, clock);
  if (claims) verified.Remember(token, hash, generation, *claims);
  return claims;
}

namespace {

// Reads and verifies a token from scratch.
Result<JwtAdapter> Verify(std::string_view token, const Clock& clock) {
  auto refuse = [](std::string msg) { return Error(ErrorKind::kUnauthenticated, std::move(msg)); };
  auto key = CurrentKey();
  if (!key) return KeyMissing();

  // 1. Three dot-separated parts.
  const std::size_t d1 = token.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return refuse("token is malformed: token contains an invalid number of segments");
  const std::string_view header_part = token.substr(0, d1);
  const std::string_view payload_part = token.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view signature_part = token.substr(d2 + 1);

  // 2. The header names a known signing method.
  auto header_text = Base64UrlDecode(header_part, "header");
  if (!header_text) return header_text.error();
  boost::system::error_code ec;
  bj::value header = bj::parse(*header_text, ec);
  if (ec || !header.is_object()) return refuse("token is malformed: could not JSON decode header");
  const bj::value* alg_value = header.as_object().if_contains("alg");
  if (!alg_value || !alg_value->is_string()) return refuse("token is unverifiable: signing method is missing");
  const std::string alg(alg_value->get_string());
  bool known = false;
  for (std::string_view m : kKnownMethods) known = known || m == alg;
  if (!known) return refuse("token is unverifiable: signing method " + alg + " is unknown");

  // 3. The claims, matched without regard to case, unknown ones ignored.
  auto payload_text = Base64UrlDecode(payload_part, "claims");
  if (!payload_text) return payload_text.error();
  bj::value payload_json = bj::parse(*payload_text, ec);
  if (ec || !payload_json.is_object()) return refuse("token is malformed: could not JSON decode claims");
  auto payload = json::DecodeRecord<Payload>(payload_json);
  if (!payload) return refuse("token is malformed: " + payload.error().message);

  // 4. Only the HMAC family is accepted.
  const EVP_MD* md = HmacDigest(alg);
  if (!md) return refuse("unexpected signing method: " + alg);

  JwtAdapter claims;
  claims.ID = std::move(payload->ID);
  claims.Session = std::move(payload->Session);
  claims.User = std::move(payload->User);
  claims.Tariff = payload->Tariff;
  claims.Created = payload->Created;
  claims.LastSeen = payload->LastSeen;
  claims.Registered = RegisteredClaims{std::move(payload->aud), payload->exp.value_or(0),
                                       std::move(payload->jti), payload->iat,
                                       std::move(payload->iss), payload->nbf,
                                       std::move(payload->sub)};

  // 5. Registered time claims. In the claims record an exp of 0 means unset;
  // in a token, an exp that is present always counts, 0 included.
  if (payload->exp && *payload->exp == 0) return refuse("token is expired");
  if (auto s = claims.Valid(clock); !s) return s.error();

  // 6. The signature, compared in constant time.
  auto given = Base64UrlDecode(signature_part, "signature");
  if (!given) return given.error();
  auto expected = Hmac(md, *key, token.substr(0, d2));
  if (!expected) return expected.error();
  if (!ConstantTimeEquals(*given, *expected)) return refuse("token signature is invalid: signature is invalid");
  return claims;
}

}  // namespace

void SetSessionKey(std::string key) {
  std::shared_ptr<const std::string> fresh;
  if (!key.empty()) {
    // Copied rather than moved, so that the caller's buffer can be wiped whole.
    fresh = std::shared_ptr<const std::string>(new std::string(key), [](const std::string* k) {
      OPENSSL_cleanse(const_cast<char*>(k->data()), k->size());
      delete k;
    });
  }
  OPENSSL_cleanse(key.data(), key.size());
  KeyHolder& k = Keys();
  std::lock_guard lock(k.mu);
  k.key = std::move(fresh);
  k.generation.fetch_add(1, std::memory_order_acq_rel);
}

bool HasSessionKey() { return CurrentKey() != nullptr; }

std::int64_t Timestamp(const Clock& clock) { return clock.UnixMillis(); }

}  // namespace tovane::jwt
