// DiskBlobStore against a real folder. The port's behaviour suite (tests/blob)
// runs on it here too, failed puts included; these are the folder's own cases:
// the result line, refused names, leftovers cleared at open, concurrent puts,
// ages in the listing, the sweep, and reads during a replacement.
#include "blob/disk/disk_blob_store.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "blob_behaviour.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "service/blob_sweep.hpp"
#include "support/content.hpp"
#include "support/forwarding_blob_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using tovane::Context;
using tovane::ErrorKind;
using tovane::blob_behaviour::BlobStoreBehaviour;
using tovane::dal::DiskBlobStore;
using tovane::testing_support::ChunkedReader;
using tovane::testing_support::Md5Hex;
using tovane::testing_support::RandomBytes;

namespace {

// Reads in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than an error; for the empty object of the round-trip test it is the entry count
// that tells stored from missing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes folders, links and dot files too. The iterator gives names in no fixed order, hence the
// sort; a partial file's name begins with a dot and so comes before names that begin with a
// letter.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The port's behaviour suite over a store in a fresh folder; its leftovers are
// the partial files in the folder.
class DiskHarness final : public tovane::blob_behaviour::BlobStoreHarness {
 public:
  tovane::dal::BlobStore& Store() override { return *store_; }
  // Looks at the folder itself, because the store's own listing leaves partial files out and could
  // not show one left behind.
  std::vector<std::string> Leftovers() override {
    std::vector<std::string> partial;
    for (const auto& name : Entries(store_->Dir()))
      if (name.starts_with(DiskBlobStore::kTempPrefix)) partial.push_back(name);
    return partial;
  }
  // A store that does not open is recorded as a failure before the skip reason is set, so a broken
  // store cannot pass for one that is merely unavailable.
  static std::unique_ptr<tovane::blob_behaviour::BlobStoreHarness> Make(std::string& skip_reason) {
    auto h = std::make_unique<DiskHarness>();
    auto store = DiskBlobStore::Open((h->dir_.path() / "files").string());
    if (!store.ok()) {
      ADD_FAILURE() << store.error().message;
      skip_reason = "the disk store did not open";
      return nullptr;
    }
    h->store_ = std::move(*store);
    return h;
  }

 private:
  tovane::testing_support::TempDir dir_{"tovane-disk"};  // removed after the store
  std::unique_ptr<DiskBlobStore> store_;
};

// The same suite through the test support's forwarding base: a fault probe
// built on it behaves as the store it wraps in every call it leaves alone.
class ForwardedDiskHarness final : public tovane::blob_behaviour::BlobStoreHarness {
 public:
  tovane::dal::BlobStore& Store() override { return forwarding_; }
  std::vector<std::string> Leftovers() override { return disk_->Leftovers(); }
  // A null harness is passed on as it is; the inner factory has already filled in the skip reason.
  static std::unique_ptr<tovane::blob_behaviour::BlobStoreHarness> Make(std::string& skip_reason) {
    auto disk = DiskHarness::Make(skip_reason);
    if (!disk) return nullptr;
    return std::make_unique<ForwardedDiskHarness>(std::move(disk));
  }
  explicit ForwardedDiskHarness(std::unique_ptr<tovane::blob_behaviour::BlobStoreHarness> disk)
      : disk_(std::move(disk)), forwarding_(disk_->Store()) {}

 private:
  // Must stay declared before forwarding_: members are initialised in this order and the wrapper
  // is built from the store inside disk_. Destruction runs the other way, so the wrapper goes
  // before the store it refers to.
  std::unique_ptr<tovane::blob_behaviour::BlobStoreHarness> disk_;
  tovane::testing_support::ForwardingBlobStore forwarding_;
};

// Each test of the suite runs once for each adapter. The adapter names become part of the test
// names, so they must differ and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Disk, BlobStoreBehaviour,
                         ::testing::Values(tovane::blob_behaviour::BlobAdapter{"Disk", DiskHarness::Make},
                                           tovane::blob_behaviour::BlobAdapter{"ForwardedDisk",
                                                                               ForwardedDiskHarness::Make}),
                         tovane::blob_behaviour::BlobAdapterName);

// Opens a store on a folder of its own for each test. A fatal failure in SetUp keeps the test body
// from running, so the bodies use store_ without a null check. root_ is declared first and
// therefore outlives the store.
class DiskBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() / "files";
    auto store = DiskBlobStore::Open(dir_.string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(*store);
  }
  tovane::testing_support::TempDir root_{"tovane-disk"};
  fs::path dir_;
  std::unique_ptr<DiskBlobStore> store_;
  Context ctx_ = Context::Background();
};

TEST_F(DiskBlobStoreTest, RoundTripsContentOfEverySizeAndPrintsTheResultLine) {
  struct Case {
    std::size_t size;
    std::size_t step;  // the reader's largest chunk
  };
  // The sizes sit at and around chunk borders. 4096 bytes in chunks of at most 7 need at least 586
  // reads, the last for a single byte; (1 << 20) + 1 leaves one byte after a full chunk.
  const Case cases[] = {{0, 1}, {1, 1}, {4096, 7}, {(256 << 10) + 13, 65536}, {(1 << 20) + 1, 1 << 20}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " step " + std::to_string(c.step));
    std::string content = RandomBytes(c.size, seed++);
    std::string name = "obj" + std::to_string(c.size) + ".bin";
    ::testing::internal::CaptureStdout();
    auto st = store_->PutFile(ctx_, name, ChunkedReader(content, c.step), static_cast<std::int64_t>(c.size));
    // The capture ends before the first assertion: an assertion that returned earlier would leave
    // stdout captured, and a second capture cannot start while one is active.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(ReadFile(dir_ / name), content);
    // The line holds the word pair, the name, the MD5 in hex, the size and the full path, ended by
    // one newline. The one-byte case gives the name obj1.bin, the size 1 and a path that ends in
    // files/obj1.bin.
    EXPECT_EQ(out, "{pair " + name + " " + Md5Hex(content) + " " + std::to_string(c.size) + " " +
                       (dir_ / name).string() + "}\n");
  }
  // Only the objects are left: no temporary file.
  EXPECT_EQ(Entries(dir_).size(), std::size(cases));
}

TEST_F(DiskBlobStoreTest, RefusesNamesThatAreNotOnePlainComponent) {
  // With this folder in place the name "sub/" points at something that exists, so its refusal
  // comes from the form of the name.
  fs::create_directories(dir_ / "sub");
  // The explicit length keeps the zero byte inside "a\0b"; without it the string would end at "a",
  // an ordinary name. The 256-byte name is one byte over the longest that is accepted further
  // down.
  const std::string names[] = {
      "",
      ".",
      "..",
      "a/b",
      "../escape",
      "sub/",
      "/etc/passwd",
      std::string("a\0b", 3),
      "line\nbreak",
      "tab\tname",
      "\x7f",
      std::string(256, 'n'),
      std::string(DiskBlobStore::kTempPrefix) + "x",
  };
  for (const auto& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    auto put = store_->PutFile(ctx_, name, ChunkedReader("x", 1), 1);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().kind, ErrorKind::kInvalidArgument);
    // Deleting checks names by the same rule as storing, so a bad name is an invalid argument here
    // and not a missing object.
    auto del = store_->DeleteFile(ctx_, name);
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().kind, ErrorKind::kInvalidArgument);
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"sub"});
  // A name such as "../escape" would land beside the store's folder, so the parent is checked as
  // well.
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"files"});
  // Names with dots, blanks and non-ASCII bytes are ordinary names.
  ::testing::internal::CaptureStdout();
  // "..." is no special folder name, and 255 bytes is the longest name taken here.
  for (const std::string& ok : std::vector<std::string>{"...", ".hidden", "a b.txt", "файл.png", std::string(255, 'n')})
    EXPECT_TRUE(store_->PutFile(ctx_, ok, ChunkedReader("y", 1), 1).ok()) << ok;
  ::testing::internal::GetCapturedStdout();
  // Five stored objects and the folder made at the start.
  EXPECT_EQ(Entries(dir_).size(), 6u);
}

TEST_F(DiskBlobStoreTest, OpenCreatesTheFolderClearsLeftoversAndRefusesAFile) {
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // store opens again.
  std::ofstream(dir_ / (std::string(DiskBlobStore::kTempPrefix) + "abc123")) << "half an upload";
  std::ofstream(dir_ / "real.txt") << "kept";
  // The trailing slash must not show in Dir(), which is compared below with the path without it.
  auto again = DiskBlobStore::Open(dir_.string() + "/");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"real.txt"});
  EXPECT_EQ((*again)->Dir(), dir_.string());

  // Neither x nor y exists yet, so opening has to create the whole chain of folders.
  auto nested = DiskBlobStore::Open((root_ / "x" / "y" / "files").string());
  ASSERT_TRUE(nested.ok()) << nested.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y" / "files"));

  EXPECT_FALSE(DiskBlobStore::Open((dir_ / "real.txt").string()).ok());
  EXPECT_FALSE(DiskBlobStore::Open("").ok());
}

TEST_F(DiskBlobStoreTest, ConcurrentPutsOfOneNameLeaveOneWholeContent) {
  constexpr int kWriters = 8;
  constexpr std::size_t kSize = 300000;
  std::vector<std::string> contents;
  // Each writer has its own seed, 100 to 107, so the content found at the end can be matched to
  // one writer.
  for (int i = 0; i < kWriters; ++i) contents.push_back(RandomBytes(kSize, 100 + i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on while the thread runs; contents is
    // shared by reference and stays unchanged until the join.
    threads.emplace_back([&, i] {
      if (!store_->PutFile(ctx_, "shared.bin", ChunkedReader(contents[i], 4096), kSize).ok()) ++failures;
      if (!store_->PutFile(ctx_, "own" + std::to_string(i), ChunkedReader(contents[i], 4096), kSize).ok()) ++failures;
    });
  }
  // The captured output and the files are complete only after all writers have ended.
  for (auto& t : threads) t.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  // One line for each put: 8 writers with 2 puts make 16. Fewer or more newlines would mean lost
  // or broken lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 * kWriters);
  std::string final = ReadFile(dir_ / "shared.bin");
  // The last replacement may be any writer's, so any one of the eight contents will do; a mixture
  // of two would match none.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(ReadFile(dir_ / ("own" + std::to_string(i))), contents[i]);
  // Eight own files and the shared one make nine; a partial file left behind would make more.
  EXPECT_EQ(Entries(dir_).size(), static_cast<std::size_t>(kWriters + 1));
}

// Sets a file's modification time `age` into the past.
void Age(const fs::path& path, std::chrono::seconds age) {
  // The time is cut to whole seconds, so the file may come out up to a second older than asked.
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  // A fatal assertion in a helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(DiskBlobStoreTest, ListsItsObjectsWithTheirAgeAndNothingElse) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(store_->PutFile(ctx_, "fresh.png", ChunkedReader("f", 1), 1).ok());
  ASSERT_TRUE(store_->PutFile(ctx_, "old.txt", ChunkedReader("o", 1), 1).ok());
  ::testing::internal::GetCapturedStdout();
  Age(dir_ / "old.txt", std::chrono::hours(5));
  // Three things the listing must pass over: a partial file, a folder, and a link, even though the
  // link leads to a listed object.
  std::ofstream(dir_ / (std::string(DiskBlobStore::kTempPrefix) + "half")) << "an upload in progress";
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "old.txt", dir_ / "link");

  auto listed = store_->ListFiles(ctx_);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  std::map<std::string, std::chrono::system_clock::time_point> seen;
  for (const auto& o : *listed) seen[o.name] = o.modified;
  ASSERT_EQ(seen.size(), 2u);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(now - seen.at("fresh.png"), std::chrono::minutes(1));
  // The minute on either side allows for a slow run and the cut to whole seconds: the age must lie
  // between 4 h 59 min and 5 h 1 min.
  EXPECT_GT(now - seen.at("old.txt"), std::chrono::hours(5) - std::chrono::minutes(1));
  EXPECT_LT(now - seen.at("old.txt"), std::chrono::hours(5) + std::chrono::minutes(1));

  // The context has ended before the call, so the listing must fail instead of returning the
  // objects it could still read.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(store_->ListFiles(done).ok());
}

// Only objects that no message names and that are older than the age limit
// go; objects of messages, young objects and the store's partial files stay.
// A sweeper sweeps once as soon as it starts.
TEST_F(DiskBlobStoreTest, TheSweepRemovesOldObjectsThatNoMessageNames) {
  // The database lies beside the object folder, not in it, so it does not count among the folder's
  // entries.
  auto dal = tovane::dal::SqliteDAL::Open({.path = (root_ / "tovane.db").string(), .durable = false},
                                          tovane::eventlog::Logger());
  ASSERT_TRUE(dal.ok()) << dal.error().message;
  ::testing::internal::CaptureStdout();
  for (const char* name : {"named-a.png", "named-b.txt", "orphan-old.bin", "orphan-young.bin"})
    ASSERT_TRUE(store_->PutFile(ctx_, name, ChunkedReader("x", 1), 1).ok());
  ::testing::internal::GetCapturedStdout();
  // Three objects are now two hours old against a limit of one hour; orphan-young.bin keeps its
  // fresh time.
  for (const char* name : {"named-a.png", "named-b.txt", "orphan-old.bin"}) Age(dir_ / name, std::chrono::hours(2));
  // A ticket store that names nothing beside these objects is not trusted.
  EXPECT_FALSE(tovane::service::SweepUnnamedObjects(ctx_, **dal, *store_, std::chrono::hours(1)).ok());
  // The refused sweep must not have removed anything, although three objects were old enough.
  EXPECT_EQ(Entries(dir_).size(), 4u);

  auto ticket = (*dal)->CreateTicket(ctx_, "", "session", "title", "first");
  ASSERT_TRUE(ticket.ok());
  ASSERT_TRUE((*dal)->PutMessage(ctx_, "a, b", "", "session", *ticket, {"named-a.png", "named-b.txt"}).ok());
  const std::string partial = std::string(DiskBlobStore::kTempPrefix) + "half";
  std::ofstream(dir_ / partial) << "an upload in progress";
  // The partial file is as old as the orphan that goes, so its age cannot be what keeps it.
  Age(dir_ / partial, std::chrono::hours(2));

  auto named = (*dal)->NamedFiles(ctx_);
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(*named, (std::unordered_set<std::string>{"named-a.png", "named-b.txt"}));

  auto swept = tovane::service::SweepUnnamedObjects(ctx_, **dal, *store_, std::chrono::hours(1));
  ASSERT_TRUE(swept.ok()) << swept.error().message;
  // The listing shows the four objects without the partial file. Both orphans are unnamed, but
  // just one is past the hour, so one is removed.
  EXPECT_EQ(swept->listed, 4u);
  EXPECT_EQ(swept->unnamed, 2u);
  EXPECT_EQ(swept->removed, 1u);
  EXPECT_EQ(swept->failed, 0u);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{partial, "named-a.png", "named-b.txt", "orphan-young.bin"}));

  // The young orphan goes once it is old enough, here on a sweeper's first round.
  Age(dir_ / "orphan-young.bin", std::chrono::hours(2));
  {
    // Built with the default age limit and interval: the limit must be below two hours for the
    // orphan to go, and the interval long enough that exactly one round is counted.
    tovane::service::BlobSweeper sweeper(**dal, *store_, tovane::eventlog::Logger());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sweeper.Rounds() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sweeper.Rounds(), 1u);
  }  // waits a day for the next round unless destroyed: must return at once
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{partial, "named-a.png", "named-b.txt"}));

  // The next rounds follow the interval, each started by its deadline: an
  // orphan that appears after the first round goes in a later one.
  {
    tovane::service::BlobSweeper sweeper(**dal, *store_, tovane::eventlog::Logger(), std::chrono::hours(1),
                                         std::chrono::milliseconds(20));
    EXPECT_TRUE(tovane::testing_support::WaitUntil([&] { return sweeper.Rounds() >= 1; }));
    std::ofstream(dir_ / "orphan-late.bin") << "left behind";
    // The file is new when written and becomes due with this call, so a round that runs between
    // the two lines leaves it alone.
    Age(dir_ / "orphan-late.bin", std::chrono::hours(2));
    const std::size_t seen = sweeper.Rounds();
    // Two more rounds are needed: with 3 counted, round 4 may have listed the folder before the
    // file was aged, while round 5 began after that.
    EXPECT_TRUE(tovane::testing_support::WaitUntil([&] { return sweeper.Rounds() >= seen + 2; }))
        << sweeper.Rounds() << " rounds";
  }
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{partial, "named-a.png", "named-b.txt"}));
}

}  // namespace

namespace tovane::dal {
namespace {

// Reads a whole object with a buffer of `step` bytes.
std::string ReadAll(BlobReader& r, std::size_t step) {
  std::string out, buf(step, '\0');
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    EXPECT_TRUE(got.ok()) << got.error().message;
    // Zero bytes mark the end of the object. An error also ends the loop, after it has been
    // recorded, and the short result then fails the caller's comparison.
    if (!got.ok() || *got == 0) return out;
    out.append(buf.data(), *got);
  }
}

TEST(DiskBlobStoreRead, GivesTheContentAsStoredAndKeepsItWhileReplaced) {
  const tovane::testing_support::TempDir root("tovane-disk-read");
  auto store = DiskBlobStore::Open((root / "files").string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  const Context ctx = Context::Background();
  std::string content(300'000, '\0');
  // A fixed pattern: bytes 1, 2 and 3 are 16, 32 and 49, from 131, 262 and 393 shifted right by
  // three.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE((*store)->PutFile(ctx, "big.bin", ChunkedReader(content, 65536), 300'000).ok());
  ::testing::internal::GetCapturedStdout();

  // The first buffer holds more than the whole object, the second needs many reads, and 7 bytes
  // does not divide 300,000, so the last read is a short one.
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    auto r = (*store)->OpenFile(ctx, "big.bin");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->size, 300'000);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes.
    EXPECT_TRUE(ReadAll(*r, step) == content);
  }

  // A reader opened before a replacement goes on with the old content.
  auto before = (*store)->OpenFile(ctx, "big.bin");
  ASSERT_TRUE(before.ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE((*store)->PutFile(ctx, "big.bin", ChunkedReader("new", 3), 3).ok());
  ::testing::internal::GetCapturedStdout();
  // Nothing was read from this reader before the replacement, so all of its content is fetched
  // after the name already leads to the new object.
  EXPECT_TRUE(ReadAll(*before, 65536) == content);

  // Missing and unsafe names are unknown objects; an ended context stops a read.
  for (const char* name : {"missing.bin", "../files/big.bin", "", ".tovane-partial-x"}) {
    SCOPED_TRACE(name);
    auto r = (*store)->OpenFile(ctx, name);
    ASSERT_FALSE(r.ok());
    // Reading reports such names as not found, whereas storing and deleting report an invalid
    // argument. The path "../files/big.bin" would lead to an existing file, so it must be refused
    // by its form.
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << r.error().message;
  }
  Context cancel = Context::Background().WithCancel();
  auto r = (*store)->OpenFile(cancel, "big.bin");
  ASSERT_TRUE(r.ok());
  // Cancelled after a successful open: the reader has to watch the context it was opened with. The
  // object holds three bytes at this point, so the read would otherwise have something to give.
  cancel.Cancel();
  char buf[16];
  auto got = r->read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace tovane::dal
