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
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end)
    return ConfigError(std::string(key) + ": not a whole number: " + Quoted(*v));
  if (ec == std::errc::result_out_of_range || n < min || n > max)
    return ConfigError(std::string(key) + ": out of range [" + std::to_string(min) + ", " + std::to_string(max) +
                       "]: " + Quoted(*v));
  out = n;
  return Ok();
}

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
  bool digits = v->size() <= 5;
  for (char c : *v) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(*v) > 65535) return ConfigError("TQ_PORT: not a port number: " + Quoted(*v));
  out = std::move(*v);
  return Ok();
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view key) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(key).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Config> LoadConfig(const EnvLookup& getenv) {
  Config c;
  Options& o = c.options;
  Settings& s = c.settings;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  // In the order of the record, then the settings; the first failure is reported.
  for (const Status& st : {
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

  s.Store = std::string(Lookup(getenv, "TQ_MONGO_URI") ? kStoreMongo : kStoreSqlite);
  s.Blob = std::string(Lookup(getenv, "TQ_MINIO_EP") ? kBlobS3 : kBlobDisk);
  for (const Status& st : {
           ReadChoice(getenv, "TQ_STORE", kStoreSqlite, kStoreMongo, s.Store),
           ReadChoice(getenv, "TQ_BLOB", kBlobDisk, kBlobS3, s.Blob),
           ReadText(getenv, "TQ_DATA_DIR", s.DataDir),
           ReadText(getenv, "TQ_COOKIE_DOMAIN", s.CookieDomain),
           ReadText(getenv, "TQ_TELEGRAM_TOKEN", s.TelegramToken),
           ReadInteger(getenv, "TQ_TELEGRAM_CHAT_ID", std::numeric_limits<std::int64_t>::min(), kMax,
                       s.TelegramChatID),
           ReadText(getenv, "TQ_TELEGRAM_API", s.TelegramAPI),
           ReadInteger(getenv, "TQ_MAX_UPLOAD_BYTES", 1, kMax, s.MaxUploadBytes),
           ReadInteger(getenv, "TQ_HEADER_TIMEOUT", 1, 86'400, s.HeaderTimeoutSeconds),
           ReadBool(getenv, "TQ_DURABLE", s.Durable),
           ReadBool(getenv, "TQ_WEB", s.Web),
           ReadText(getenv, "TQ_ALLOWED_ORIGINS", s.AllowedOrigins),
       }) {
    if (!st) return st.error();
  }

  if (s.Blob == kBlobS3) {
    if (o.MinioAccessKey.empty()) return ConfigError("TQ_MINIO_AK is not set (needed for the S3 blob store)");
    if (o.MinioSecretKey.empty()) return ConfigError("TQ_MINIO_SK is not set (needed for the S3 blob store)");
  }
  if (!s.TelegramToken.empty() && !Lookup(getenv, "TQ_TELEGRAM_CHAT_ID"))
    return ConfigError("TQ_TELEGRAM_CHAT_ID is not set (needed with TQ_TELEGRAM_TOKEN)");
  return c;
}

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
  if (s.Store == kStoreSqlite || s.Blob == kBlobDisk) add("data", s.DataDir);
  if (s.Blob == kBlobS3) {
    add("minio", o.MinioEndpoint);
    add("minio-keys", o.MinioAccessKey.empty() || o.MinioSecretKey.empty() ? "unset" : "set");
    add("minio-token", set(o.MinioToken));
  }
  add("port", o.NumberPortLocal);
  add("prod", o.LoggerDevMode ? "true" : "false");
  add("profile-db", o.MongoDbTable);
  add("profile-collections", o.MongoCollections);
  add("cookie-domain", s.CookieDomain.empty() ? "(host only)" : s.CookieDomain);
  add("telegram", s.TelegramToken.empty() ? "off" : "on");
  add("jwt-secret", set(s.JwtSecret));
  add("max-upload", std::to_string(s.MaxUploadBytes));
  add("header-timeout", std::to_string(s.HeaderTimeoutSeconds) + "s");
  add("web", s.Web ? "on" : "off");
  std::string origins;
  for (char ch : s.AllowedOrigins)
    if (ch != ' ' && ch != '\t') origins.push_back(ch);
  add("origins", origins.empty() ? "*" : origins);
  return out;
}

}  // namespace tovane::app
