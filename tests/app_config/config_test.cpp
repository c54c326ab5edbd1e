#include "app/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

namespace tovane::app {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup From(const Env& env) {
  return [env](std::string_view key) -> std::optional<std::string> {
    auto it = env.find(std::string(key));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kSecret = "jwt-secret-value-0123456789";

// A field of the configuration as text, for the table below.
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    return std::string(v);
  }
}

// Every setting: its key, a value an operator gives, and its field read back
// with only the session key set (the default) and with every key set.
TEST(LoadConfig, EachKeyFillsItsFieldAndEachFieldHasItsDefault) {
  using Field = std::function<std::string(const Config&)>;
  struct Row {
    std::string key;  // "" for a field no key sets
    std::string given;
    Field field;
    std::string by_default;
    std::string when_given;
  };
  const std::string uri = "mongodb://u:pw@db1:27017,db2:27017/?replicaSet=rs0";
  const Row rows[] = {
      {"JWT_SECRET", kSecret, [](const Config& c) { return Text(c.settings.JwtSecret); }, kSecret, kSecret},
      {"TQ_MONGO_URI", uri, [](const Config& c) { return Text(c.options.MongoURI); }, "mongodb://localhost:27017", uri},
      {"TQ_PORT", "8080", [](const Config& c) { return Text(c.options.NumberPortLocal); }, "1488", "8080"},
      {"TQ_IS_PROD", "true", [](const Config& c) { return Text(c.options.LoggerDevMode); }, "false", "true"},
      {"TQ_MINIO_EP", "s3.local:9000", [](const Config& c) { return Text(c.options.MinioEndpoint); }, "minio:9001",
       "s3.local:9000"},
      {"TQ_MINIO_AK", "test:tester", [](const Config& c) { return Text(c.options.MinioAccessKey); }, "", "test:tester"},
      {"TQ_MINIO_SK", "s3-secret", [](const Config& c) { return Text(c.options.MinioSecretKey); }, "", "s3-secret"},
      {"TQ_MINIO_TOKEN", "s3-token", [](const Config& c) { return Text(c.options.MinioToken); }, "", "s3-token"},
      {"DATABASE_TABLE", "profiles", [](const Config& c) { return Text(c.options.MongoDbTable); }, "profile",
       "profiles"},
      {"COLLECTION_NAME", "p,r", [](const Config& c) { return Text(c.options.MongoCollections); }, "profile,role",
       "p,r"},
      // The stores follow the MongoDB address and the S3 endpoint given above.
      {"", "", [](const Config& c) { return Text(c.settings.Store); }, "sqlite", "mongo"},
      {"", "", [](const Config& c) { return Text(c.settings.Blob); }, "disk", "s3"},
      {"TQ_DATA_DIR", "/var/lib/tovane", [](const Config& c) { return Text(c.settings.DataDir); }, "./tovane-data",
       "/var/lib/tovane"},
      {"TQ_COOKIE_DOMAIN", ".example.org", [](const Config& c) { return Text(c.settings.CookieDomain); }, "",
       ".example.org"},
      {"TQ_TELEGRAM_TOKEN", "123:bot-token", [](const Config& c) { return Text(c.settings.TelegramToken); }, "",
       "123:bot-token"},
      {"TQ_TELEGRAM_CHAT_ID", "-1001234567890", [](const Config& c) { return Text(c.settings.TelegramChatID); }, "0",
       "-1001234567890"},
      {"TQ_TELEGRAM_API", "http://127.0.0.1:9", [](const Config& c) { return Text(c.settings.TelegramAPI); },
       "https://api.telegram.org", "http://127.0.0.1:9"},
      {"TQ_MAX_UPLOAD_BYTES", "2048", [](const Config& c) { return Text(c.settings.MaxUploadBytes); }, "104857600",
       "2048"},
      {"", "", [](const Config& c) { return Text(c.settings.MaxJsonBodyBytes); }, "1048576", "1048576"},
      {"TQ_HEADER_TIMEOUT", "5", [](const Config& c) { return Text(c.settings.HeaderTimeoutSeconds); }, "30", "5"},
      {"TQ_WRITE_TIMEOUT", "7", [](const Config& c) { return Text(c.settings.WriteTimeoutSeconds); }, "30", "7"},
      {"TQ_MAX_STREAMS_PER_SESSION", "3", [](const Config& c) { return Text(c.settings.MaxStreamsPerSession); }, "16",
       "3"},
      {"TQ_DURABLE", "false", [](const Config& c) { return Text(c.settings.Durable); }, "true", "false"},
      {"TQ_RATE_SEND", "7", [](const Config& c) { return Text(c.settings.RateSend); }, "60", "7"},
      {"TQ_RATE_CREATE", "0", [](const Config& c) { return Text(c.settings.RateCreate); }, "30", "0"},
      {"TQ_RATE_UPLOAD_BYTES", "1000", [](const Config& c) { return Text(c.settings.RateUploadBytes); }, "268435456",
       "1000"},
      {"TQ_TRUSTED_PROXIES", "10.0.0.0/8, ::1", [](const Config& c) { return Text(c.settings.TrustedProxies); }, "",
       "10.0.0.0/8, ::1"},
      // Every interface by default.
      {"TQ_HOST", "127.0.0.1", [](const Config& c) { return Text(c.settings.Host); }, "", "127.0.0.1"},
      {"TQ_TLS_CERT", "/etc/tovane/tls.crt", [](const Config& c) { return Text(c.settings.TlsCert); }, "prod.crt",
       "/etc/tovane/tls.crt"},
      {"TQ_TLS_KEY", "/etc/tovane/tls.key", [](const Config& c) { return Text(c.settings.TlsKey); }, "prod.key",
       "/etc/tovane/tls.key"},
      // No admin listener by default.
      {"TQ_ADMIN_ADDR", "127.0.0.1:9464", [](const Config& c) { return Text(c.settings.AdminAddr); }, "",
       "127.0.0.1:9464"},
      {"TQ_SHUTDOWN_GRACE", "20", [](const Config& c) { return Text(c.settings.ShutdownGraceSeconds); }, "5", "20"},
  };
  Env every;
  for (const Row& r : rows)
    if (!r.key.empty()) every[r.key] = r.given;
  auto by_default = LoadConfig(From({{"JWT_SECRET", kSecret}}));
  ASSERT_TRUE(by_default.ok()) << by_default.error().message;
  auto given = LoadConfig(From(every));
  ASSERT_TRUE(given.ok()) << given.error().message;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key.empty() ? r.by_default : r.key);
    EXPECT_EQ(r.field(*by_default), r.by_default);
    EXPECT_EQ(r.field(*given), r.when_given);
  }
  // Every key above is one the server knows.
  std::vector<std::string> names;
  for (const auto& [k, v] : every) names.push_back(k);
  EXPECT_EQ(UnknownKeys(names), std::vector<std::string>{});
}

TEST(LoadConfig, UnknownTqKeysAreNamedOthersIgnored) {
  const std::vector<std::string> names = {
      "PATH",        "TQ_PORT",          "TQ_PROT", "TQ_RATE_SEND", "TQ_TEST_MONGO_URI", "TQ_SCENARIO_MINIO_EP",
      "TQ_WEB",      "TQ_SCENARIO_PORT", "tq_port", "TQ_DATADIR",   "JWT_SECRET",        "TQ_IS_PROD",
      "TQ_ADMIN_ADR"};
  EXPECT_EQ(UnknownKeys(names), (std::vector<std::string>{"TQ_PROT", "TQ_DATADIR", "TQ_ADMIN_ADR"}));
}

TEST(LoadConfig, StoreAndBlobFollowTheirKeysOrTheServersNamed) {
  struct Case {
    Env env;
    const char* store;
    const char* blob;
  };
  const std::vector<Case> cases = {
      {{}, "sqlite", "disk"},
      {{{"TQ_MONGO_URI", "mongodb://h"}}, "mongo", "disk"},
      {{{"TQ_MONGO_URI", ""}}, "sqlite", "disk"},  // empty counts as unset
      {{{"TQ_STORE", "mongo"}}, "mongo", "disk"},
      {{{"TQ_MONGO_URI", "mongodb://h"}, {"TQ_STORE", "sqlite"}}, "sqlite", "disk"},
      {{{"TQ_MINIO_EP", "h:9000"}, {"TQ_MINIO_AK", "a"}, {"TQ_MINIO_SK", "s"}}, "sqlite", "s3"},
      {{{"TQ_BLOB", "s3"}, {"TQ_MINIO_AK", "a"}, {"TQ_MINIO_SK", "s"}}, "sqlite", "s3"},
      {{{"TQ_MINIO_EP", "h:9000"}, {"TQ_BLOB", "disk"}}, "sqlite", "disk"},
  };
  for (Case c : cases) {
    c.env["JWT_SECRET"] = kSecret;
    auto cfg = LoadConfig(From(c.env));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->settings.Store, c.store);
    EXPECT_EQ(cfg->settings.Blob, c.blob);
  }
  auto mongo_default = LoadConfig(From({{"JWT_SECRET", kSecret}, {"TQ_STORE", "mongo"}}));
  ASSERT_TRUE(mongo_default.ok());
  EXPECT_EQ(mongo_default->options.MongoURI, "mongodb://localhost:27017");
}

TEST(LoadConfig, BooleansAcceptTheUsualSpellings) {
  struct Case {
    const char* text;
    bool value;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", true}, Case{"True", true}, Case{"1", true}, Case{"t", true},
                        Case{"false", false}, Case{"FALSE", false}, Case{"0", false}, Case{"f", false}}) {
    auto cfg = LoadConfig(From({{"JWT_SECRET", kSecret}, {"TQ_IS_PROD", c.text}}));
    ASSERT_TRUE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg->options.LoggerDevMode, c.value) << c.text;
  }
}

TEST(LoadConfig, EachUnusableSettingGivesOneErrorNamingIt) {
  struct Case {
    Env env;
    std::string error;
  };
  const Env s3 = {{"JWT_SECRET", kSecret}, {"TQ_BLOB", "s3"}};
  auto with = [](Env base, std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& kv : more) base[kv.first] = kv.second;
    return base;
  };
  const Env key = {{"JWT_SECRET", kSecret}};
  const std::vector<Case> cases = {
      {{}, "JWT_SECRET is not set"},
      {{{"JWT_SECRET", ""}}, "JWT_SECRET is not set"},
      {with(key, {{"TQ_PORT", "80a"}}), "TQ_PORT: not a port number: \"80a\""},
      {with(key, {{"TQ_PORT", "65536"}}), "TQ_PORT: not a port number: \"65536\""},
      {with(key, {{"TQ_PORT", "-1"}}), "TQ_PORT: not a port number: \"-1\""},
      {with(key, {{"TQ_PORT", " 80"}}), "TQ_PORT: not a port number: \" 80\""},
      {with(key, {{"TQ_IS_PROD", "yes"}}), "TQ_IS_PROD: not a boolean (true or false): \"yes\""},
      {with(key, {{"TQ_STORE", "postgres"}}), "TQ_STORE: must be \"sqlite\" or \"mongo\", not \"postgres\""},
      {with(key, {{"TQ_BLOB", "S3"}}), "TQ_BLOB: must be \"disk\" or \"s3\", not \"S3\""},
      {with(key, {{"TQ_MAX_UPLOAD_BYTES", "10MB"}}), "TQ_MAX_UPLOAD_BYTES: not a whole number: \"10MB\""},
      {with(key, {{"TQ_MAX_UPLOAD_BYTES", "0"}}), "TQ_MAX_UPLOAD_BYTES: out of range [1, 9223372036854775807]: \"0\""},
      {with(key, {{"TQ_MAX_UPLOAD_BYTES", "99999999999999999999"}}),
       "TQ_MAX_UPLOAD_BYTES: out of range [1, 9223372036854775807]: \"99999999999999999999\""},
      {with(key, {{"TQ_HEADER_TIMEOUT", "1.5"}}), "TQ_HEADER_TIMEOUT: not a whole number: \"1.5\""},
      {with(key, {{"TQ_RATE_SEND", "-1"}}), "TQ_RATE_SEND: out of range [0, 1000000]: \"-1\""},
      {with(key, {{"TQ_RATE_CREATE", "5/min"}}), "TQ_RATE_CREATE: not a whole number: \"5/min\""},
      {with(key, {{"TQ_WRITE_TIMEOUT", "0"}}), "TQ_WRITE_TIMEOUT: out of range [1, 86400]: \"0\""},
      {with(key, {{"TQ_MAX_STREAMS_PER_SESSION", "0"}}),
       "TQ_MAX_STREAMS_PER_SESSION: out of range [1, 1000000]: \"0\""},
      {with(key, {{"TQ_TELEGRAM_CHAT_ID", "chat"}}), "TQ_TELEGRAM_CHAT_ID: not a whole number: \"chat\""},
      {with(key, {{"TQ_TELEGRAM_TOKEN", "bot-secret"}}),
       "TQ_TELEGRAM_CHAT_ID is not set (needed with TQ_TELEGRAM_TOKEN)"},
      {with(key, {{"TQ_TELEGRAM_TOKEN", "bot-secret"}, {"TQ_TELEGRAM_CHAT_ID", "0"}}),
       "TQ_TELEGRAM_CHAT_ID: 0 is no chat (use the chat's number, e.g. -1001234567890)"},
      {with(key, {{"TQ_TELEGRAM_CHAT_ID", "0"}}),
       "TQ_TELEGRAM_CHAT_ID: 0 is no chat (use the chat's number, e.g. -1001234567890)"},
      {with(key, {{"TQ_ADMIN_ADDR", "9464"}}), "TQ_ADMIN_ADDR: not host:port: \"9464\""},
      {with(key, {{"TQ_ADMIN_ADDR", "localhost:99999"}}), "TQ_ADMIN_ADDR: not host:port: \"localhost:99999\""},
      {with(key, {{"TQ_SHUTDOWN_GRACE", "-1"}}), "TQ_SHUTDOWN_GRACE: out of range [0, 3600]: \"-1\""},
      {s3, "TQ_MINIO_AK is not set (needed for the S3 blob store)"},
      {with(s3, {{"TQ_MINIO_AK", "ak-secret"}}), "TQ_MINIO_SK is not set (needed for the S3 blob store)"},
      {with(key, {{"TQ_MINIO_EP", "h:9000"}, {"TQ_MINIO_SK", "sk-secret"}}),
       "TQ_MINIO_AK is not set (needed for the S3 blob store)"},
      // The first unusable key in order is the one reported.
      {{{"TQ_PORT", "x"}, {"TQ_IS_PROD", "maybe"}}, "TQ_PORT: not a port number: \"x\""},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(From(c.env));
    ASSERT_FALSE(cfg.ok()) << c.error;
    EXPECT_EQ(cfg.error().message, c.error);
    EXPECT_TRUE(cfg.error().Is(ErrorKind::kInvalidArgument));
    for (const auto& [k, v] : c.env) {
      if (!v.empty() && (k == "JWT_SECRET" || k == "TQ_MINIO_AK" || k == "TQ_MINIO_SK" || k == "TQ_TELEGRAM_TOKEN"))
        EXPECT_EQ(cfg.error().message.find(v), std::string::npos) << "secret of " << k << " shown";
    }
  }
}

TEST(LoadConfig, SummaryShowsSettingsButNoSecret) {
  Env env = {{"JWT_SECRET", kSecret},
             {"TQ_MONGO_URI", "mongodb://admin:mongo-password@db1,db2/support"},
             {"TQ_MINIO_EP", "s3.local:9000"},
             {"TQ_MINIO_AK", "ak-value"},
             {"TQ_MINIO_SK", "sk-value"},
             {"TQ_MINIO_TOKEN", "token-value"},
             {"TQ_TELEGRAM_TOKEN", "bot-value"},
             {"TQ_TELEGRAM_CHAT_ID", "42"}};
  auto cfg = LoadConfig(From(env));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  const std::string line = Summary(*cfg);
  for (const char* secret : {kSecret, "mongo-password", "ak-value", "sk-value", "token-value", "bot-value"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  for (const char* shown : {"store=mongo", "blob=s3", "mongo=mongodb://admin@db1,db2/support", "minio=s3.local:9000",
                            "minio-keys=set", "minio-token=set", "telegram=on", "jwt-secret=set", "port=1488"})
    EXPECT_NE(line.find(shown), std::string::npos) << shown << " not in " << line;

  auto embedded = LoadConfig(From({{"JWT_SECRET", kSecret}}));
  ASSERT_TRUE(embedded.ok());
  const std::string plain = Summary(*embedded);
  EXPECT_NE(plain.find("store=sqlite blob=disk data=./tovane-data"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("mongo="), std::string::npos) << plain;
}

TEST(LoadConfig, ProcessEnvironmentReadsTheRealEnvironment) {
  setenv("TQ_CONFIG_TEST_KEY", "value", 1);
  unsetenv("TQ_CONFIG_TEST_ABSENT");
  EnvLookup env = ProcessEnvironment();
  EXPECT_EQ(env("TQ_CONFIG_TEST_KEY"), std::optional<std::string>("value"));
  EXPECT_EQ(env("TQ_CONFIG_TEST_ABSENT"), std::nullopt);
  unsetenv("TQ_CONFIG_TEST_KEY");
}

TEST(LoadConfig, WebPagesAndAllowedOrigins) {
  struct Case {
    Env env;
    bool web;
    std::string origins;
    std::string summary_part;
  };
  const std::vector<Case> cases = {
      {{{"JWT_SECRET", kSecret}}, true, "", "web=on origins=*"},
      {{{"JWT_SECRET", kSecret}, {"TQ_WEB", "false"}}, false, "", "web=off origins=*"},
      {{{"JWT_SECRET", kSecret}, {"TQ_ALLOWED_ORIGINS", "https://a.example, https://b.example:8443"}},
       true,
       "https://a.example, https://b.example:8443",
       "web=on origins=https://a.example,https://b.example:8443"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(From(c.env));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->settings.Web, c.web);
    EXPECT_EQ(cfg->settings.AllowedOrigins, c.origins);
    EXPECT_NE(Summary(*cfg).find(c.summary_part), std::string::npos) << Summary(*cfg);
  }
  auto bad = LoadConfig(From({{"JWT_SECRET", kSecret}, {"TQ_WEB", "sometimes"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("TQ_WEB"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace tovane::app
