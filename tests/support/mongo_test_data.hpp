// What the MongoDB suites share: the real server they may also run on, and
// removing what a test wrote there.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "mongo/driver.hpp"

namespace tovane::testing_support {

// The real MongoDB server named by TQ_TEST_MONGO_URI, or nullptr.
inline const char* RealMongoUri() {
  const char* uri = std::getenv("TQ_TEST_MONGO_URI");
  return uri && *uri ? uri : nullptr;
}

// A collection of another database than the test's own.
struct NamedCollection {
  const char* db;
  const char* collection;
};

// Drops the test's own database `db`, and deletes the documents with the
// identifiers `ids` from each collection of `elsewhere`.
inline void RemoveTestData(mongo::ClientPool& pool, const std::string& db,
                           std::initializer_list<NamedCollection> elsewhere, const std::vector<std::string>& ids) {
  auto client = pool.Pop();
  bson_error_t err;
  mongoc_database_t* own = mongoc_client_get_database(client.get(), db.c_str());
  (void)mongoc_database_drop(own, &err);
  mongoc_database_destroy(own);
  for (const NamedCollection& where : elsewhere) {
    mongo::Collection c(client.get(), where.db, where.collection);
    for (const auto& id : ids) {
      mongo::Doc filter;
      filter.Str("_id", id);
      (void)mongoc_collection_delete_one(c.get(), filter.get(), nullptr, nullptr, &err);
    }
  }
}

}  // namespace tovane::testing_support
