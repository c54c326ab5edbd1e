#include "core/redact.hpp"

#include <gtest/gtest.h>

namespace tovane {
namespace {

TEST(RedactURI, RemovesThePasswordAndKeepsEverythingElse) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"mongodb://u:secret@h/db", "mongodb://u@h/db"},
      {"mongodb://u:secret@h", "mongodb://u@h"},
      {"mongodb+srv://app:s3cr%40t@cluster0.example.net/support?retryWrites=true",
       "mongodb+srv://app@cluster0.example.net/support?retryWrites=true"},
      {"mongodb://u:secret@h1:27017,h2:27017,h3:27017/db?replicaSet=rs0&authSource=admin",
       "mongodb://u@h1:27017,h2:27017,h3:27017/db?replicaSet=rs0&authSource=admin"},
      {"mongodb://:secret@h:27017/", "mongodb://h:27017/"},
      {"mongodb://u:@h/db", "mongodb://u@h/db"},
      // Unencoded separators inside the password are still removed whole.
      {"mongodb://u:pa/ss@h/db", "mongodb://u@h/db"},
      {"mongodb://u:p@ss@h/db", "mongodb://u@h/db"},
      {"mongodb://u:p?x#y@h/db", "mongodb://u@h/db"},
      {"https://u:secret@s3.example.org:9000/bucket/key", "https://u@s3.example.org:9000/bucket/key"},
      {"u:secret@h:27017", "u@h:27017"},
      // Nothing to remove.
      {"mongodb://localhost:27017", "mongodb://localhost:27017"},
      {"mongodb://user@h/db", "mongodb://user@h/db"},
      {"mongodb://h/db?authMechanism=MONGODB-X509&x=a@b", "mongodb://h/db?authMechanism=MONGODB-X509&x=a@b"},
      {"", ""},
      {"not a uri", "not a uri"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURI(c.uri), c.shown) << c.uri;
}

TEST(RedactURI, NeverShowsThePassword) {
  // Whatever the shape, the text after the user name's colon up to the host never survives.
  const char* secret = "Zx9-secret";
  const std::string shapes[] = {
      std::string("mongodb://u:") + secret + "@h",
      std::string("mongodb://u:") + secret + "@h1,h2/db?w=majority",
      std::string("mongodb+srv://u:") + secret + "@c.example/db",
      std::string("mongodb://u:") + secret + "/x@h/db",
      std::string("mongodb://u:") + secret + "@@h/db",
      std::string("redis://:") + secret + "@cache:6379/0",
  };
  for (const std::string& uri : shapes) EXPECT_EQ(RedactURI(uri).find(secret), std::string::npos) << uri;
}

}  // namespace
}  // namespace tovane
