// The backend's configuration: the record `Options` that the assembly is
// handed, the further `Settings` of a deployment, and the loader that fills
// both from environment variables.
//
// Keys and defaults:
//   Options
//     MongoURI          TQ_MONGO_URI      "mongodb://localhost:27017"
//     NumberPortLocal   TQ_PORT           "1488" (decimal, 0-65535)
//     LoggerDevMode     TQ_IS_PROD        false (true selects production: the
//                                         production logger and HTTPS)
//     MinioEndpoint     TQ_MINIO_EP       "minio:9001"
//     MinioAccessKey    TQ_MINIO_AK       required when the blob store is S3
//     MinioSecretKey    TQ_MINIO_SK       required when the blob store is S3
//     MinioToken        TQ_MINIO_TOKEN    "" (no session token)
//     MongoDbTable      DATABASE_TABLE    "profile"
//     MongoCollections  COLLECTION_NAME   "profile,role"
//   Settings
//     JwtSecret         JWT_SECRET        required; never a built-in key
//     Store             TQ_STORE          "mongo" when TQ_MONGO_URI is set, else "sqlite"
//     Blob              TQ_BLOB           "s3" when TQ_MINIO_EP is set, else "disk"
//     DataDir           TQ_DATA_DIR       "./tovane-data" (SQLite file, attachments, upload spool)
//     CookieDomain      TQ_COOKIE_DOMAIN  "" = the session cookie has no Domain
//                                         attribute (host-only cookie)
//     TelegramToken     TQ_TELEGRAM_TOKEN "" = no staff notifications
//     TelegramChatID    TQ_TELEGRAM_CHAT_ID  required when a bot token is set
//     TelegramAPI       TQ_TELEGRAM_API   "https://api.telegram.org"
//     MaxUploadBytes    TQ_MAX_UPLOAD_BYTES  104857600
//     MaxMessageBytes   TQ_MAX_MESSAGE_BYTES 65536 (longer message texts: 413)
//     MaxJsonBodyBytes  (fixed)           1048576
//     HeaderTimeoutSeconds TQ_HEADER_TIMEOUT 30
//     WriteTimeoutSeconds TQ_WRITE_TIMEOUT 30 (a client that takes no byte
//                                         of a response this long is disconnected)
//     MaxStreamsPerSession TQ_MAX_STREAMS_PER_SESSION 16 (event streams one
//                                         session token may hold open; the next gets 429)
//     Durable           TQ_DURABLE        true = an answered write of the embedded
//                                         store survives a power cut (synchronous=FULL)
//     RateSend          TQ_RATE_SEND      60 messages a minute per session (0 = no limit)
//     RateCreate        TQ_RATE_CREATE    30 tickets a minute per session (0 = no limit)
//     RateUploadBytes   TQ_RATE_UPLOAD_BYTES 268435456 bytes a minute per session
//                                         (0 = no limit); a client address gets 10 times each
//     TrustedProxies    TQ_TRUSTED_PROXIES "" = none; comma-separated CIDRs (IPv4, IPv6)
//                                         whose X-Forwarded-For is believed (checked
//                                         when the backend starts)
//     Host              TQ_HOST           "" = every interface (the bind address)
//     TlsCert, TlsKey   TQ_TLS_CERT, TQ_TLS_KEY  "prod.crt", "prod.key" (PEM files
//                                         read in the production preset)
//     AdminAddr         TQ_ADMIN_ADDR     "" = no admin listener; else host:port
//                                         of /healthz, /readyz and /metrics
//     ShutdownGraceSeconds TQ_SHUTDOWN_GRACE 5 (requests in progress get this long)
//     Web               TQ_WEB            true = the staff console, the widget and its
//                                         demo page under /app/
//     AllowedOrigins    TQ_ALLOWED_ORIGINS  "" = every origin ("*" answers); else
//                                         comma-separated exact origins, echoed
//                                         with credentials
// A key set to the empty text counts as unset. Booleans accept 1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false and False.
//
// Secrets (JwtSecret, MinioAccessKey, MinioSecretKey, MinioToken,
// TelegramToken, a password inside MongoURI) never appear in the loader's
// errors nor in Summary(). Plain values; safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tovane::app {

// The configuration record of the assembly, in its field order.
struct Options {
  std::string MongoURI = "mongodb://localhost:27017";
  std::string NumberPortLocal = "1488";
  bool LoggerDevMode = false;  // true selects production mode, as TQ_IS_PROD says
  std::string MinioEndpoint = "minio:9001";
  std::string MinioAccessKey;
  std::string MinioSecretKey;
  std::string MinioToken;
  std::string MongoDbTable = "profile";
  std::string MongoCollections = "profile,role";
};

inline constexpr std::string_view kStoreSqlite = "sqlite";
inline constexpr std::string_view kStoreMongo = "mongo";
inline constexpr std::string_view kBlobDisk = "disk";
inline constexpr std::string_view kBlobS3 = "s3";

struct Settings {
  std::string JwtSecret;
  std::string Store = std::string(kStoreSqlite);  // kStoreSqlite or kStoreMongo
  std::string Blob = std::string(kBlobDisk);      // kBlobDisk or kBlobS3
  std::string DataDir = "./tovane-data";
  std::string CookieDomain;
  std::string TelegramToken;
  std::int64_t TelegramChatID = 0;
  std::string TelegramAPI = "https://api.telegram.org";
  std::int64_t MaxUploadBytes = 104'857'600;
  std::int64_t MaxMessageBytes = 65'536;
  std::int64_t MaxJsonBodyBytes = 1'048'576;
  std::int64_t HeaderTimeoutSeconds = 30;
  std::int64_t WriteTimeoutSeconds = 30;
  std::int64_t MaxStreamsPerSession = 16;
  bool Durable = true;
  std::int64_t RateSend = 60;
  std::int64_t RateCreate = 30;
  std::int64_t RateUploadBytes = 268'435'456;
  std::string TrustedProxies;
  std::string Host;
  std::string TlsCert = "prod.crt";
  std::string TlsKey = "prod.key";
  std::string AdminAddr;
  std::int64_t ShutdownGraceSeconds = 5;
  bool Web = true;
  std::string AllowedOrigins;
};

struct Config {
  Options options;
  Settings settings;
};

// Looks up one environment key; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The lookup over the process environment (std::getenv).
EnvLookup ProcessEnvironment();

// Fills the configuration from `getenv`. The first missing or unusable
// setting gives one error whose text names its key, for example
// "JWT_SECRET is not set" or "TQ_PORT: not a port number: \"80a\"".
Result<Config> LoadConfig(const EnvLookup& getenv);

// Every key the server reads, with its default as the help shows it.
struct SettingKey {
  std::string_view key;
  std::string_view fallback;
  std::string_view meaning;
};
const std::vector<SettingKey>& KnownSettings();

// The names among `names` (environment keys) that begin with "TQ_" and are no
// setting of the server (nor of the other parts: TQ_SCENARIO_*, TQ_TEST_*,
// TQ_RATE_*, TQ_WEB, TQ_ALLOWED_ORIGINS, TQ_TRUSTED_PROXIES), in their order.
// The start warns about each: a misspelt key would silently keep its default.
std::vector<std::string> UnknownKeys(const std::vector<std::string>& names);

// One line for the start-up log: every setting that is no secret, the Mongo
// URI without its password, and for each secret only whether it is set.
std::string Summary(const Config& config);

}  // namespace tovane::app
