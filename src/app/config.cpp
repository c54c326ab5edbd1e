/*
 * Turns environment variables into one Config and describes the result for people. The Read
 * helpers share one contract: an unset or empty variable leaves the target at its default, a
 * malformed one returns an error naming the key, and the target is written only once the value is
 * accepted. Checks that span several settings run after all have been read. KnownSettings() is a
 * separate table for the help text and UnknownKeys(); LoadConfig does not consult it, so a new
 * setting needs an entry in both places.
 */
#include "app/config.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/redact.hpp"

namespace tovane::app {

namespace {

Error ConfigError(std::string message) { return Error(ErrorKind::kInvalidArgument, std::move(message)); }

// The value of `key`, with the empty text treated as unset.
std::optional<std::string> Lookup(const EnvLookup& getenv, std::string_view key) {
  auto v = getenv(key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Can not fail; it returns a Status so that it can stand in LoadConfig's lists beside the readers
// that do.
Status ReadText(const EnvLookup& getenv, std::string_view key, std::string& out) {
  if (auto v = Lookup(getenv, key)) out = std::move(*v);
  return Ok();
}

Status Require(const EnvLookup& getenv, std::string_view key, std::string& out, std::string_view why) {
  auto v = Lookup(getenv, key);
  if (!v) return ConfigError(std::string(key) + " is not set" + std::string(why));
  out = std::move(*v);
  return Ok();
}

std::string Quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// A decimal integer within [min, max], and nothing else (no blanks, no sign
// other than a leading minus).
Status ReadInteger(const EnvLookup& getenv, std::string_view key, std::int64_t min, std::int64_t max,
                   std::int64_t& out) {
  auto v = Lookup(getenv, key);
  if (!v) return Ok();
  std::int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  // For a number too large for 64 bits from_chars still moves ptr past all the digits, so
  // "99999999999999999999" is reported as out of range, but "12x" as not a whole number. In the
  // first case n stays 0, which may lie within the range, so the next test has to look at ec too.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end)
    return ConfigError(std::string(key) + ": not a whole number: " + Quoted(*v));
  if (ec == std::errc::result_out_of_range || n < min || n > max)
    return ConfigError(std::string(key) + ": out of range [" + std::to_string(min) + ", " + std::to_string(max) +
                       "]: " + Quoted(*v));
  out = n;
  return Ok();
}

// Accepts just the spellings listed. "yes" or "tRUE" is an error and not false, so a typing
// mistake makes LoadConfig fail instead of quietly switching something off.
Status ReadBool(const EnvLookup& getenv, std::string_view key, bool& out) {
  auto v = Lookup(getenv, key);
  if (!v) return Ok();
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) {
      out = true;
      return Ok();
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) {
      out = false;
      return Ok();
    }
  }
  return ConfigError(std::string(key) + ": not a boolean (true or false): " + Quoted(*v));
}

Status ReadChoice(const EnvLookup& getenv, std::string_view key, std::string_view a, std::string_view b,
                  std::string& out) {
  auto v = Lookup(getenv, key);
  if (!v) return Ok();
  if (*v != a && *v != b)
    return ConfigError(std::string(key) + ": must be " + Quoted(a) + " or " + Quoted(b) + ", not " + Quoted(*v));
  out = std::move(*v);
  return Ok();
}

Status ReadPort(const EnvLookup& getenv, std::string& out) {
  auto v = Lookup(getenv, "TQ_PORT");
  if (!v) return Ok();
  // The limit of five digits keeps std::stoi within its range: the largest text to reach it is
  // 99999, which the 65535 test then refuses. Lookup has already ruled out the empty text, on
  // which std::stoi would throw.
  bool digits = v->size() <= 5;
  for (char c : *v) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(*v) > 65535) return ConfigError("TQ_PORT: not a port number: " + Quoted(*v));
  out = std::move(*v);
  return Ok();
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view key) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view need not be, hence the copy of the
    // key. The value is copied as well, because a later change of the environment may invalidate
    // the pointer.
    const char* v = std::getenv(std::string(key).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Works in four steps whose order matters: read the options and the signing key, derive the store
// choices, read the remaining settings over them, then check combinations. A failure returns just
// the error, with no partly filled Config.
Result<Config> LoadConfig(const EnvLookup& getenv) {
  Config c;
  Options& o = c.options;
  Settings& s = c.settings;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  // In the order of the record, then the settings; the first failure is reported.
  for (const Status& st : {
           // The braced list is built in full, in the order written, before the loop looks at its
           // first Status, so all these readers run even when an early one fails. A reader added
           // here must not rely on an earlier one having succeeded.
           ReadText(getenv, "TQ_MONGO_URI", o.MongoURI),
           ReadPort(getenv, o.NumberPortLocal),
           ReadBool(getenv, "TQ_IS_PROD", o.LoggerDevMode),
           ReadText(getenv, "TQ_MINIO_EP", o.MinioEndpoint),
           ReadText(getenv, "TQ_MINIO_AK", o.MinioAccessKey),
           ReadText(getenv, "TQ_MINIO_SK", o.MinioSecretKey),
           ReadText(getenv, "TQ_MINIO_TOKEN", o.MinioToken),
           ReadText(getenv, "DATABASE_TABLE", o.MongoDbTable),
           ReadText(getenv, "COLLECTION_NAME", o.MongoCollections),
           Require(getenv, "JWT_SECRET", s.JwtSecret, ""),
       }) {
    if (!st) return st.error();
  }

  // These defaults depend on other variables, so they must be in place before the list below,
  // where TQ_STORE and TQ_BLOB may overrule them. Lookup is asked, and not the fields of the
  // options, because a field left alone by ReadText keeps its default and would not show whether
  // the variable was set.
  s.Store = std::string(Lookup(getenv, "TQ_MONGO_URI") ? kStoreMongo : kStoreSqlite);
  s.Blob = std::string(Lookup(getenv, "TQ_MINIO_EP") ? kBlobS3 : kBlobDisk);
  for (const Status& st : {
           // The numbers are the lowest and highest values accepted. The three rate settings start
           // at 0, which means no limit, while the sizes and the header and write timeouts start
           // at 1. The chat number may be negative, as group chats have such numbers.
           ReadChoice(getenv, "TQ_STORE", kStoreSqlite, kStoreMongo, s.Store),
           ReadChoice(getenv, "TQ_BLOB", kBlobDisk, kBlobS3, s.Blob),
           ReadText(getenv, "TQ_DATA_DIR", s.DataDir),
           ReadText(getenv, "TQ_COOKIE_DOMAIN", s.CookieDomain),
           ReadText(getenv, "TQ_TELEGRAM_TOKEN", s.TelegramToken),
           ReadInteger(getenv, "TQ_TELEGRAM_CHAT_ID", std::numeric_limits<std::int64_t>::min(), kMax, s.TelegramChatID),
           ReadText(getenv, "TQ_TELEGRAM_API", s.TelegramAPI),
           ReadInteger(getenv, "TQ_MAX_UPLOAD_BYTES", 1, kMax, s.MaxUploadBytes),
           ReadInteger(getenv, "TQ_MAX_MESSAGE_BYTES", 1, kMax, s.MaxMessageBytes),
           ReadInteger(getenv, "TQ_HEADER_TIMEOUT", 1, 86'400, s.HeaderTimeoutSeconds),
           ReadInteger(getenv, "TQ_WRITE_TIMEOUT", 1, 86'400, s.WriteTimeoutSeconds),
           ReadInteger(getenv, "TQ_MAX_STREAMS_PER_SESSION", 1, 1'000'000, s.MaxStreamsPerSession),
           ReadBool(getenv, "TQ_DURABLE", s.Durable),
           ReadInteger(getenv, "TQ_RATE_SEND", 0, 1'000'000, s.RateSend),
           ReadInteger(getenv, "TQ_RATE_CREATE", 0, 1'000'000, s.RateCreate),
           ReadInteger(getenv, "TQ_RATE_UPLOAD_BYTES", 0, kMax / 1000, s.RateUploadBytes),
           ReadText(getenv, "TQ_TRUSTED_PROXIES", s.TrustedProxies),
           ReadText(getenv, "TQ_HOST", s.Host),
           ReadText(getenv, "TQ_TLS_CERT", s.TlsCert),
           ReadText(getenv, "TQ_TLS_KEY", s.TlsKey),
           ReadText(getenv, "TQ_ADMIN_ADDR", s.AdminAddr),
           ReadInteger(getenv, "TQ_SHUTDOWN_GRACE", 0, 3'600, s.ShutdownGraceSeconds),
           ReadBool(getenv, "TQ_WEB", s.Web),
           ReadText(getenv, "TQ_ALLOWED_ORIGINS", s.AllowedOrigins),
       }) {
    if (!st) return st.error();
  }

  // Tests the final choice and not the endpoint: TQ_BLOB can select S3 without TQ_MINIO_EP, and
  // can select the disk although it is set, in which case no keys are asked for.
  if (s.Blob == kBlobS3) {
    if (o.MinioAccessKey.empty()) return ConfigError("TQ_MINIO_AK is not set (needed for the S3 blob store)");
    if (o.MinioSecretKey.empty()) return ConfigError("TQ_MINIO_SK is not set (needed for the S3 blob store)");
  }
  if (!s.TelegramToken.empty() && !Lookup(getenv, "TQ_TELEGRAM_CHAT_ID"))
    return ConfigError("TQ_TELEGRAM_CHAT_ID is not set (needed with TQ_TELEGRAM_TOKEN)");
  // No Telegram chat has the number 0; with it nothing would ever be sent.
  if (Lookup(getenv, "TQ_TELEGRAM_CHAT_ID") && s.TelegramChatID == 0)
    return ConfigError("TQ_TELEGRAM_CHAT_ID: 0 is no chat (use the chat's number, e.g. -1001234567890)");
  if (!s.AdminAddr.empty()) {
    auto colon = s.AdminAddr.rfind(':');
    bool digits = colon != std::string::npos && colon + 1 < s.AdminAddr.size() && s.AdminAddr.size() - colon <= 6;
    for (std::size_t i = colon + 1; digits && i < s.AdminAddr.size(); ++i)
      digits = s.AdminAddr[i] >= '0' && s.AdminAddr[i] <= '9';
    if (!digits || std::stoi(s.AdminAddr.substr(colon + 1)) > 65535)
      return ConfigError("TQ_ADMIN_ADDR: not host:port: " + Quoted(s.AdminAddr));
  }
  return c;
}

// Built once, on the first call, and returned by reference. The second column is display text:
// editing it changes the help, not the default that LoadConfig leaves in place.
const std::vector<SettingKey>& KnownSettings() {
  static const std::vector<SettingKey> keys{
      {"JWT_SECRET", "(required)", "key that signs session tokens (HS256)"},
      {"TQ_PORT", "1488", "public port; 0 picks a free one (printed at start)"},
      {"TQ_HOST", "(all interfaces)", "bind address of the public port"},
      {"TQ_IS_PROD", "false", "production preset: HTTPS, JSON logs, access log, private diagnostics"},
      {"TQ_TLS_CERT", "prod.crt", "certificate (PEM) in the production preset"},
      {"TQ_TLS_KEY", "prod.key", "private key (PEM) in the production preset"},
      {"TQ_ADMIN_ADDR", "(off)", "host:port of the admin listener (/healthz, /readyz, /metrics)"},
      {"TQ_STORE", "sqlite, or mongo when TQ_MONGO_URI is set", "ticket and profile store"},
      {"TQ_DATA_DIR", "./tovane-data", "embedded database, attachments, lock file"},
      {"TQ_DURABLE", "true", "an answered write of the embedded store is on disk"},
      {"TQ_MONGO_URI", "mongodb://localhost:27017", "MongoDB cluster"},
      {"DATABASE_TABLE", "profile", "MongoDB database of profiles and roles"},
      {"COLLECTION_NAME", "profile,role", "its two collections"},
      {"TQ_BLOB", "disk, or s3 when TQ_MINIO_EP is set", "attachment store"},
      {"TQ_MINIO_EP", "minio:9001", "S3 endpoint"},
      {"TQ_MINIO_AK", "(required with s3)", "S3 access key"},
      {"TQ_MINIO_SK", "(required with s3)", "S3 secret key"},
      {"TQ_MINIO_TOKEN", "(none)", "S3 session token"},
      {"TQ_COOKIE_DOMAIN", "(host only)", "Domain attribute of the session cookie"},
      {"TQ_TELEGRAM_TOKEN", "(off)", "bot token of the staff notifications"},
      {"TQ_TELEGRAM_CHAT_ID", "(required with a token)", "staff chat number, never 0"},
      {"TQ_TELEGRAM_API", "https://api.telegram.org", "Bot API base address"},
      {"TQ_MAX_UPLOAD_BYTES", "104857600", "largest upload body"},
      {"TQ_HEADER_TIMEOUT", "30", "seconds to read a request's headers (and keep-alive idle time)"},
      {"TQ_SHUTDOWN_GRACE", "5", "seconds requests in progress get at a stop"},
      {"TQ_WRITE_TIMEOUT", "30", "seconds a stream's write may wait for its client before it is disconnected"},
      {"TQ_MAX_STREAMS_PER_SESSION", "16", "event streams one session may hold open (429 beyond)"},
      {"TQ_MAX_MESSAGE_BYTES", "65536", "longest message text (413 beyond)"},
      {"TQ_RATE_SEND", "60", "messages a session may post per minute (0: no limit)"},
      {"TQ_RATE_CREATE", "30", "tickets a session may create per minute (0: no limit)"},
      {"TQ_RATE_UPLOAD_BYTES", "268435456", "bytes a session may upload per minute (0: no limit)"},
      {"TQ_TRUSTED_PROXIES", "(none)", "CIDRs of proxies whose X-Forwarded-For names the client"},
      {"TQ_WEB", "true", "serve the staff console and the visitor widget under /app/"},
      {"TQ_ALLOWED_ORIGINS", "(any: *)", "comma-separated origins answered with credentials"},
      {"TQ_SCENARIO_PORT", "1488", "port of the scenario runner's backend (scripts/run)"},
  };
  return keys;
}

std::vector<std::string> UnknownKeys(const std::vector<std::string>& names) {
  // Keys of the scenario runner and of the test suite count as known here.
  static constexpr std::string_view kOtherPrefixes[] = {"TQ_SCENARIO_", "TQ_TEST_"};
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // Names without this prefix are passed over, so the rest of the environment does not turn up
    // in the result: "TQ_PROT" would be returned, "PATH" would not.
    if (!name.starts_with("TQ_")) continue;
    bool known = false;
    for (std::string_view p : kOtherPrefixes) known = known || name.starts_with(p);
    for (const SettingKey& k : KnownSettings()) known = known || k.key == name;
    if (!known) out.push_back(name);
  }
  return out;
}

// Signing and storage keys appear only as set or unset, the bot token as on or off, and the
// MongoDB address goes through RedactURI, as such an address can carry a password. A new secret
// needs the same treatment before it is added here.
std::string Summary(const Config& config) {
  const Options& o = config.options;
  const Settings& s = config.settings;
  auto set = [](const std::string& secret) { return secret.empty() ? "unset" : "set"; };
  std::string out;
  auto add = [&out](std::string_view name, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  add("store", s.Store);
  add("blob", s.Blob);
  if (s.Store == kStoreMongo) add("mongo", RedactURI(o.MongoURI));
  // Either embedded store needs the data folder, so MongoDB with attachments on disk prints both
  // mongo and data.
  if (s.Store == kStoreSqlite || s.Blob == kBlobDisk) add("data", s.DataDir);
  if (s.Blob == kBlobS3) {
    add("minio", o.MinioEndpoint);
    add("minio-keys", o.MinioAccessKey.empty() || o.MinioSecretKey.empty() ? "unset" : "set");
    add("minio-token", set(o.MinioToken));
  }
  add("port", o.NumberPortLocal);
  // LoggerDevMode holds the value of TQ_IS_PROD: true means the production preset, which is also
  // when the tls pair further down is added.
  add("prod", o.LoggerDevMode ? "true" : "false");
  add("profile-db", o.MongoDbTable);
  add("profile-collections", o.MongoCollections);
  add("cookie-domain", s.CookieDomain.empty() ? "(host only)" : s.CookieDomain);
  add("telegram", s.TelegramToken.empty() ? "off" : "on");
  add("jwt-secret", set(s.JwtSecret));
  add("max-upload", std::to_string(s.MaxUploadBytes));
  add("header-timeout", std::to_string(s.HeaderTimeoutSeconds) + "s");
  add("rate-send", std::to_string(s.RateSend));
  add("rate-create", std::to_string(s.RateCreate));
  add("rate-upload-bytes", std::to_string(s.RateUploadBytes));
  add("trusted-proxies", s.TrustedProxies.empty() ? "(none)" : s.TrustedProxies);
  add("host", s.Host.empty() ? "(all)" : s.Host);
  if (o.LoggerDevMode) add("tls", s.TlsCert + "," + s.TlsKey);
  add("admin", s.AdminAddr.empty() ? "off" : s.AdminAddr);
  add("web", s.Web ? "on" : "off");
  // Blanks and tabs are dropped so that a list written as "a, b" stays one value in this
  // blank-separated line. A setting of nothing but blanks ends up empty and is shown as "*".
  std::string origins;
  for (char ch : s.AllowedOrigins)
    if (ch != ' ' && ch != '\t') origins.push_back(ch);
  add("origins", origins.empty() ? "*" : origins);
  return out;
}

}  // namespace tovane::app
