#include "blob_behaviour.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "core/lines.hpp"
#include "support/content.hpp"
#include "support/status_matchers.hpp"

namespace tovane::blob_behaviour {

struct BlobStoreBehaviour::Lines {
  std::mutex mu;
  std::vector<std::string> got;
};

void BlobStoreBehaviour::SetUp() {
  std::string skip_reason;
  harness_ = GetParam().make(skip_reason);
  if (!harness_) GTEST_SKIP() << skip_reason;
  lines_ = std::make_shared<Lines>();
  lines::SetSink([lines = lines_](std::string_view line) {
    std::lock_guard lk(lines->mu);
    lines->got.emplace_back(line);
  });
}

void BlobStoreBehaviour::TearDown() {
  lines::SetSink(nullptr);
  harness_.reset();
}

std::vector<std::string> BlobStoreBehaviour::TakeLines() {
  std::lock_guard lk(lines_->mu);
  return std::exchange(lines_->got, {});
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_support::ChunkedReader;
using testing_support::RandomBytes;

// The whole content of `name` read back through the store, or its error.
Result<std::string> ReadBack(dal::BlobStore& store, const std::string& name) {
  auto opened = store.OpenFile(Context::Background(), name);
  if (!opened.ok()) return opened.error();
  std::string out;
  std::vector<char> buf(8191);
  for (;;) {
    auto got = opened->read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  if (static_cast<std::int64_t>(out.size()) != opened->size)
    return Error("read " + std::to_string(out.size()) + " bytes of an object of " + std::to_string(opened->size));
  return out;
}

std::vector<std::string> Names(dal::BlobStore& store) {
  auto listed = store.ListFiles(Context::Background());
  EXPECT_THAT(listed, IsOk());
  std::vector<std::string> out;
  if (listed.ok())
    for (const auto& o : *listed) out.push_back(o.name);
  std::sort(out.begin(), out.end());
  return out;
}

Status Put(dal::BlobStore& store, const std::string& name, const std::string& content, std::size_t step = 4096) {
  return store.PutFile(Context::Background(), name, ChunkedReader(content, step),
                       static_cast<std::int64_t>(content.size()));
}

TEST_P(BlobStoreBehaviour, ObjectsRoundTripByteForByteAndEachPutPrintsOneLine) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t step;  // the reader's largest piece
  };
  const Case cases[] = {
      {"empty.bin", 0, 1},
      {"one.bin", 1, 1},
      {"odd-pieces.bin", 4096, 7},
      {"larger.bin", (300 << 10) + 13, 65536},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = RandomBytes(c.size, seed++);
    ASSERT_THAT(Put(Store(), c.name, content, c.step), IsOk());
    const auto printed = TakeLines();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].front(), '{');
    EXPECT_NE(printed[0].find(" " + c.name + " "), std::string::npos) << printed[0];
    EXPECT_NE(printed[0].find(" " + std::to_string(c.size)), std::string::npos) << printed[0];
    auto back = ReadBack(Store(), c.name);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->size(), content.size());
    EXPECT_TRUE(*back == content) << "content differs";
  }
  EXPECT_EQ(Names(Store()), (std::vector<std::string>{"empty.bin", "larger.bin", "odd-pieces.bin", "one.bin"}));
}

TEST_P(BlobStoreBehaviour, PutReplacesAnExistingObject) {
  ASSERT_THAT(Put(Store(), "a.txt", "first version"), IsOk());
  ASSERT_THAT(Put(Store(), "a.txt", "2nd"), IsOk());
  auto back = ReadBack(Store(), "a.txt");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, "2nd");
  EXPECT_THAT(Names(Store()), ElementsAre("a.txt"));
}

// A failed put says why (the reader's own error passes through), prints no
// result line, and leaves the old object whole and nothing half-written.
TEST_P(BlobStoreBehaviour, FailedPutsStoreNothingAndKeepTheOldObject) {
  ASSERT_THAT(Put(Store(), "keep.txt", "old content"), IsOk());
  TakeLines();
  auto failing = [](char*, std::size_t) -> Result<std::size_t> { return Error("reader broke"); };
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  const Context ctx = Context::Background();
  struct Case {
    std::string label;
    std::string name;
    ByteReader reader;
    std::int64_t size;
    Context ctx;
    std::string error_has;
  };
  const Case cases[] = {
      {"short reader", "new.bin", ChunkedReader(std::string(10, 'x'), 3), 20, ctx, "10 of 20 bytes"},
      {"short reader over an object", "keep.txt", ChunkedReader("newer", 2), 50, ctx, "5 of 50 bytes"},
      {"short reader of a large object", "large.bin", ChunkedReader(RandomBytes(1 << 20, 3), 65536, 1000), 1 << 20, ctx,
       "1000 of 1048576 bytes"},
      {"reader stops at once", "empty.bin", ChunkedReader("", 1), 1, ctx, "0 of 1 bytes"},
      {"reader error", "keep.txt", failing, 5, ctx, "reader broke"},
      {"negative size", "neg.bin", ChunkedReader("x", 1), -1, ctx, "negative size"},
      {"canceled context", "keep.txt", ChunkedReader("abc", 1), 3, canceled, "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto st = Store().PutFile(c.ctx, c.name, c.reader, c.size);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr(c.error_has));
    EXPECT_THAT(TakeLines(), IsEmpty()) << "a failed put prints no result line";
    EXPECT_THAT(Leftovers(), IsEmpty());
    EXPECT_THAT(Names(Store()), ElementsAre("keep.txt"));
    auto back = ReadBack(Store(), "keep.txt");
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, "old content");
  }
  for (const char* name : {"new.bin", "large.bin"}) EXPECT_THAT(ReadBack(Store(), name), ErrorIs(ErrorKind::kNotFound));
}

TEST_P(BlobStoreBehaviour, DeleteRemovesAndMissingObjectsSucceed) {
  ASSERT_THAT(Put(Store(), "gone.txt", "bye"), IsOk());
  ASSERT_THAT(Put(Store(), "stays.txt", "hello"), IsOk());
  EXPECT_THAT(Store().DeleteFile(Context::Background(), "gone.txt"), IsOk());
  EXPECT_THAT(ReadBack(Store(), "gone.txt"), ErrorIs(ErrorKind::kNotFound));
  EXPECT_THAT(Store().DeleteFile(Context::Background(), "gone.txt"), IsOk());
  EXPECT_THAT(Store().DeleteFile(Context::Background(), "never-was.txt"), IsOk());
  EXPECT_THAT(Names(Store()), ElementsAre("stays.txt"));
}

TEST_P(BlobStoreBehaviour, MissingObjectsAreNotFound) {
  EXPECT_THAT(Store().OpenFile(Context::Background(), "never-was.txt"), ErrorIs(ErrorKind::kNotFound));
  EXPECT_THAT(Names(Store()), IsEmpty());
}

TEST_P(BlobStoreBehaviour, ListingGivesEachObjectOnceWithItsWriteTime) {
  const auto before = std::chrono::system_clock::now();
  for (const char* name : {"a.png", "b.txt", "c d.bin"}) ASSERT_THAT(Put(Store(), name, name), IsOk());
  ASSERT_THAT(Put(Store(), "b.txt", "again"), IsOk());
  const auto after = std::chrono::system_clock::now();
  auto listed = Store().ListFiles(Context::Background());
  ASSERT_THAT(listed, IsOk());
  std::map<std::string, int> seen;
  for (const auto& o : *listed) {
    ++seen[o.name];
    // Stores keep write times to the second at least.
    EXPECT_GE(o.modified, before - std::chrono::seconds(2)) << o.name;
    EXPECT_LE(o.modified, after + std::chrono::seconds(2)) << o.name;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a.png", 1}, {"b.txt", 1}, {"c d.bin", 1}}));
}

}  // namespace
}  // namespace tovane::blob_behaviour
