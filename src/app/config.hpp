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
//     MaxJsonBodyBytes  (fixed)           1048576
//     HeaderTimeoutSeconds TQ_HEADER_TIMEOUT 30
//     Durable           TQ_DURABLE        true = an answered write of the embedded
//                                         store survives a power cut (synchronous=FULL)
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
  std::int64_t MaxJsonBodyBytes = 1'048'576;
  std::int64_t HeaderTimeoutSeconds = 30;
  bool Durable = true;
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

// One line for the start-up log: every setting that is no secret, the Mongo
// URI without its password, and for each secret only whether it is set.
std::string Summary(const Config& config);

}  // namespace tovane::app
