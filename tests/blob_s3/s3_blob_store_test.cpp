// S3BlobStore against a real S3 server that verifies signatures (the
// project's Swift server, scripts/s3-start): set TQ_TEST_S3_ENDPOINT
// (host:port), TQ_TEST_S3_ACCESS_KEY and TQ_TEST_S3_SECRET_KEY. Each test
// works in a bucket of its own and removes it afterwards; objects are read
// back with signed requests made here, independently of the store.
#include "blob/s3/s3_blob_store.hpp"

#include "blob_behaviour.hpp"
#include "dal/sqlite/sqlite_dal.hpp"
#include "service/blob_sweep.hpp"
#include "support/content.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

using tovane::ByteReader;
using tovane::Context;
using tovane::ErrorKind;
using tovane::Result;
using tovane::blob_behaviour::BlobStoreBehaviour;
using tovane::dal::S3BlobStore;
using tovane::dal::S3Options;
using tovane::testing_support::Md5Hex;

namespace {

// An unset variable and an empty one look the same to the callers; the check also keeps a null
// pointer out of the string constructor.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Deterministic content produced on the fly, so the store's streaming is
// what carries large objects.
ByteReader Generated(std::int64_t size, unsigned seed, std::int64_t stop_after = -1) {
  // The generator and the offset are shared, so copies of the reader go on from one common
  // position. A reader therefore serves one pass; a second pass needs a new call with the same
  // seed.
  auto state = std::make_shared<std::pair<std::mt19937, std::int64_t>>(std::mt19937(seed), 0);
  return [state, size, stop_after](char* buf, std::size_t len) -> Result<std::size_t> {
    auto& [rng, off] = *state;
    // With stop_after set, the content ends early while the caller still announces the full size,
    // which is how the tests make a short reader.
    std::int64_t end = stop_after >= 0 ? stop_after : size;
    // Never more than the buffer or the rest. Size 10 with a 4-byte buffer gives 4, 4, 2 and then
    // 0, which marks the end.
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(len), end - off));
    // Each byte takes one step of the generator, so the content depends on the seed alone and not
    // on how the store cuts its reads.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng() >> 11);
    off += static_cast<std::int64_t>(n);
    return n;
  };
}

std::string GeneratedContent(std::int64_t size, unsigned seed) {
  std::string s(static_cast<std::size_t>(size), '\0');
  // Runs the same generator as the upload, so the expected bytes equal the uploaded ones whatever
  // chunk sizes either side used. For size 0 the loop does not run.
  auto r = Generated(size, seed);
  std::size_t got = 0;
  while (got < s.size()) got += *r(s.data() + got, s.size() - got);
  return s;
}

// A signed request of the test's own, to look at the store from outside.
struct Answer {
  // Stays 0 when the request does not complete, so a broken connection cannot match an expected
  // 200 or 404.
  long status = 0;
  std::string body;
};
// The data is not zero-terminated, so its length is passed on. Returning any other count than the
// one received would make curl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
// The path goes into the URL as given, so callers must encode object keys first. Every call uses a
// new handle and signs with the credentials from the environment.
Answer Signed(const std::string& method, const std::string& path) {
  Answer a;
  CURL* h = curl_easy_init();
  // The requests made here carry no body; this value says that the payload is not covered by the
  // signature.
  curl_slist* hdr = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  std::string url = "http://" + Env("TQ_TEST_S3_ENDPOINT") + path;
  std::string ak = Env("TQ_TEST_S3_ACCESS_KEY"), sk = Env("TQ_TEST_S3_SECRET_KEY");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty string switches proxies off, including one set in the environment, so the request
  // goes straight to the test server.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which matters in a process that also runs
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(h, CURLOPT_USERNAME, ak.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, sk.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  // HEAD needs curl's own no-body mode: sent as a custom method, curl would wait for a body that
  // never comes. GET is the default and needs no option.
  if (method == "HEAD")
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // Curl does not copy the header list, so it may be freed only after the request has run.
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  return a;
}

// The counter separates the buckets of one process and the process id those of runs side by side;
// the random part guards against a bucket left by an earlier run with the same id.
std::string UniqueBucket() {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "tovane-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + std::to_string(rd() % 100000);
}

// The keys of the bucket's unfinished multipart uploads, as the server lists them.
std::vector<std::string> UnfinishedUploads(const std::string& bucket) {
  const Answer a = Signed("GET", "/" + bucket + "?uploads=");
  std::vector<std::string> keys;
  // An answer that is no upload list, such as an error, is returned as an entry of its own. Tests
  // that expect an empty result then fail with the status instead of passing by mistake.
  if (a.body.find("<ListMultipartUploadsResult") == std::string::npos) {
    keys.push_back("the uploads did not list: HTTP " + std::to_string(a.status));
    return keys;
  }
  // The closing bracket in the search text keeps the match from hitting UploadId or the name of
  // the list element itself.
  for (std::size_t at = a.body.find("<Upload>"); at != std::string::npos; at = a.body.find("<Upload>", at + 1)) {
    const std::size_t key = a.body.find("<Key>", at);
    // If no key was found, this search starts past the end and finds nothing either, so both cases
    // end in the substitute text. Otherwise the key begins 5 characters on, after its opening tag.
    const std::size_t end = a.body.find("</Key>", key);
    keys.push_back(key == std::string::npos || end == std::string::npos ? "an upload without a key"
                                                                        : a.body.substr(key + 5, end - key - 5));
  }
  return keys;
}

// The port's behaviour suite over a store in a bucket of its own, emptied and
// removed afterwards; its leftovers are unfinished multipart uploads.
class S3Harness final : public tovane::blob_behaviour::BlobStoreHarness {
 public:
  tovane::dal::BlobStore& Store() override { return *store_; }
  std::vector<std::string> Leftovers() override { return UnfinishedUploads(bucket_); }
  // Objects go first, since S3 refuses to delete a bucket that is not empty. The store can be
  // missing when opening failed; the bucket's deletion is sent all the same, in case it was
  // created.
  ~S3Harness() override {
    if (store_) {
      auto listed = store_->ListFiles(Context::Background());
      if (listed.ok())
        for (const auto& o : *listed) Signed("DELETE", "/" + bucket_ + "/" + S3BlobStore::EncodeKey(o.name));
    }
    Signed("DELETE", "/" + bucket_);
  }
  static std::unique_ptr<tovane::blob_behaviour::BlobStoreHarness> Make(std::string& skip_reason) {
    // No server configured is a plain skip without a failure, unlike a store that does not open
    // further down.
    if (Env("TQ_TEST_S3_ENDPOINT").empty()) {
      skip_reason = "TQ_TEST_S3_ENDPOINT is not set: start scripts/s3-start to run the S3 store's tests";
      return nullptr;
    }
    // The harness comes first because its bucket name is chosen as it is built and the options
    // need that name. If opening fails, its destructor still clears up.
    auto h = std::make_unique<S3Harness>();
    S3Options o;
    o.endpoint = Env("TQ_TEST_S3_ENDPOINT");
    o.access_key = Env("TQ_TEST_S3_ACCESS_KEY");
    o.secret_key = Env("TQ_TEST_S3_SECRET_KEY");
    o.bucket = h->bucket_;
    auto store = S3BlobStore::Open(Context::Background(), tovane::eventlog::Logger(), std::move(o));
    if (!store.ok()) {
      ADD_FAILURE() << store.error().message;
      skip_reason = "the S3 store did not open";
      return nullptr;
    }
    h->store_ = std::move(*store);
    return h;
  }

 private:
  std::string bucket_ = UniqueBucket();
  std::unique_ptr<S3BlobStore> store_;
};

// The name S3 becomes part of each test's name, like Disk in the disk store's binary, so failures
// tell which store broke the shared rules.
INSTANTIATE_TEST_SUITE_P(S3, BlobStoreBehaviour,
                         ::testing::Values(tovane::blob_behaviour::BlobAdapter{"S3", S3Harness::Make}),
                         tovane::blob_behaviour::BlobAdapterName);

class S3BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before bucket_ is set. TearDown runs even so, and the empty name tells it
    // that there is nothing to remove.
    if (Env("TQ_TEST_S3_ENDPOINT").empty())
      GTEST_SKIP() << "TQ_TEST_S3_ENDPOINT is not set: start scripts/s3-start and export TQ_TEST_S3_ENDPOINT, "
                      "TQ_TEST_S3_ACCESS_KEY and TQ_TEST_S3_SECRET_KEY to run the S3 store's tests";
    bucket_ = UniqueBucket();
  }
  void TearDown() override {
    if (bucket_.empty()) return;
    // Keys are remembered whether or not their put succeeded; deleting one that was never stored
    // does no harm here, as the answer is not looked at.
    for (const auto& key : keys_) Signed("DELETE", "/" + bucket_ + "/" + S3BlobStore::EncodeKey(key));
    Signed("DELETE", "/" + bucket_);
  }
  S3Options Options() const {
    S3Options o;
    o.endpoint = Env("TQ_TEST_S3_ENDPOINT");
    o.access_key = Env("TQ_TEST_S3_ACCESS_KEY");
    o.secret_key = Env("TQ_TEST_S3_SECRET_KEY");
    o.bucket = bucket_;
    return o;
  }
  // Gives null after recording the failure, so each caller asserts the pointer before using it.
  std::unique_ptr<S3BlobStore> OpenStore(S3Options o) {
    auto s = S3BlobStore::Open(ctx_, tovane::eventlog::Logger(), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().message;
    return s.ok() ? std::move(*s) : nullptr;
  }
  Answer Get(const std::string& key) { return Signed("GET", "/" + bucket_ + "/" + S3BlobStore::EncodeKey(key)); }
  // Puts and returns the upload-result line; remembers the key for clean-up.
  std::string Put(S3BlobStore& store, const std::string& key, const ByteReader& r, std::int64_t size,
                  bool want_ok = true) {
    // Remembered before the put, so that an object stored by a put that should have failed is
    // removed too.
    keys_.insert(key);
    ::testing::internal::CaptureStdout();
    auto st = store.PutFile(ctx_, key, r, size);
    std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.ok(), want_ok) << (st.ok() ? "stored" : st.error().message);
    // A failed put returns its message behind a fixed prefix, which lets the caller search the
    // text. Because this method captures stdout and changes keys_, it is not for use from several
    // threads.
    return st.ok() ? line : "error: " + st.error().message;
  }

  Context ctx_ = Context::Background();
  std::string bucket_;
  std::set<std::string> keys_;
};

TEST_F(S3BlobStoreTest, OpenCreatesAMissingBucketAndFindsItTheSecondTime) {
  // Shows that the bucket is missing at first; without this, the 200 after opening would not prove
  // that opening created it.
  ASSERT_EQ(Signed("HEAD", "/" + bucket_).status, 404);
  auto store = OpenStore(Options());
  ASSERT_TRUE(store);
  EXPECT_EQ(Signed("HEAD", "/" + bucket_).status, 200);
  EXPECT_NE(Put(*store, "kept.txt", Generated(10, 1), 10), "");
  // A second start uses the bucket as it is: the object is still there.
  auto again = OpenStore(Options());
  ASSERT_TRUE(again);
  // Checked by a signed request of the test's own, so the result does not depend on either store's
  // reading code.
  EXPECT_EQ(Get("kept.txt").body, GeneratedContent(10, 1));
}

TEST_F(S3BlobStoreTest, NewUsesTheBucketPair) {
  bucket_.clear();  // "pair" is shared with other tests: left in place
  auto store = S3BlobStore::New(ctx_, tovane::eventlog::Logger(), Env("TQ_TEST_S3_ENDPOINT"),
                                Env("TQ_TEST_S3_ACCESS_KEY"), Env("TQ_TEST_S3_SECRET_KEY"), "", false);
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_EQ((*store)->Options().bucket, "pair");
  EXPECT_EQ(Signed("HEAD", "/pair").status, 200);
  // The second call finds the bucket already there and also passes a session token, which must not
  // make opening fail.
  auto again = S3BlobStore::New(ctx_, tovane::eventlog::Logger(), Env("TQ_TEST_S3_ENDPOINT"),
                                Env("TQ_TEST_S3_ACCESS_KEY"), Env("TQ_TEST_S3_SECRET_KEY"), "session-token", false);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST_F(S3BlobStoreTest, WrongCredentialsFailOpenWithoutShowingTheSecret) {
  struct Case {
    std::string label;
    std::string access_key;
    std::string secret_key;
    std::string token;
    std::string code;
  };
  // Kept in a variable so that the very same text can be searched for in the error messages below.
  const std::string wrong_secret = "Wr0ng-Secret/Key+Value=";
  const Case cases[] = {
      {"wrong secret", Env("TQ_TEST_S3_ACCESS_KEY"), wrong_secret, "", "SignatureDoesNotMatch"},
      {"wrong secret with a token", Env("TQ_TEST_S3_ACCESS_KEY"), wrong_secret, "Secret-Session-Token-123",
       "SignatureDoesNotMatch"},
      // Swift's tempauth answers an unknown key like a wrong secret.
      {"unknown access key", "nobody:nouser", wrong_secret, "", "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    S3Options o = Options();
    o.access_key = c.access_key;
    o.secret_key = c.secret_key;
    o.token = c.token;
    auto s = S3BlobStore::Open(ctx_, tovane::eventlog::Logger(), o);
    // Opening has to contact the server with the credentials, so that wrong ones show at start and
    // not at the first upload.
    ASSERT_FALSE(s.ok());
    const std::string& msg = s.error().message;
    EXPECT_NE(msg.find("HTTP 403"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.code), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.secret_key), std::string::npos) << msg;
    // The guard is needed: searching for an empty string finds it at position 0, so the check
    // would fail for the cases without a token.
    if (!c.token.empty()) EXPECT_EQ(msg.find(c.token), std::string::npos) << msg;
  }
  EXPECT_EQ(Signed("HEAD", "/" + bucket_).status, 404);  // nothing was created
}

TEST_F(S3BlobStoreTest, ObjectsRoundTripByteForByte) {
  auto store = OpenStore(Options());
  ASSERT_TRUE(store);
  struct Case {
    std::string key;
    std::int64_t size;
  };
  // 50 << 20 is 52,428,800 bytes. The result line is expected to hold the plain MD5, so with the
  // default options even this object must go up in one part.
  const Case cases[] = {
      {"empty.bin", 0},
      {"one-mebibyte.bin", 1 << 20},
      {"fifty-mebibytes.bin", 50 << 20},
      {"name with blanks+plus%percent&amp.txt", 1000},
      {"файл.png", 3},
  };
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string line = Put(*store, c.key, Generated(c.size, seed), c.size);
    // The seed is raised only here, after the upload has used it: the first case uses 10 for both
    // the upload and the expected content, and the next one 11.
    std::string want = GeneratedContent(c.size, seed++);
    // A single-part upload's entity tag is the content's MD5.
    EXPECT_EQ(line, "{" + bucket_ + " " + c.key + " " + Md5Hex(want) + " " + std::to_string(c.size) + "}\n");
    // The key with blanks, plus, percent and ampersand must reach the same object through the
    // test's own request, so store and test have to agree on the encoding.
    Answer a = Get(c.key);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), want.size());
    EXPECT_TRUE(a.body == want) << "content differs";
  }
}

TEST_F(S3BlobStoreTest, ReadsComeOneWindowAtATime) {
  S3Options o = Options();
  o.read_window = 1 << 20;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  // That is 2,621,457 bytes: two windows of 1,048,576 and a rest of 524,305.
  const std::int64_t size = (5 << 20) / 2 + 17;  // two whole windows and a part
  Put(*store, "read.bin", Generated(size, 77), size);
  const std::string want = GeneratedContent(size, 77);

  auto r = store->OpenFile(ctx_, "read.bin");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->size, size);
  // A buffer larger than the window still gets at most one window per read:
  // the store never holds more than that.
  std::string got, buf(4 << 20, '\0');
  std::size_t reads = 0;
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().message;
    // The empty read that marks the end leaves the loop before it is counted.
    if (*n == 0) break;
    EXPECT_LE(*n, std::size_t{1} << 20);
    got.append(buf.data(), *n);
    ++reads;
  }
  // One read for each window and one for the rest. More would mean windows filled only in part,
  // since the buffer has room for four.
  EXPECT_EQ(reads, 3u);
  EXPECT_TRUE(got == want) << "content differs";

  auto missing = store->OpenFile(ctx_, "never-stored.bin");
  // A missing object must show when it is opened, before any read.
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message;
  EXPECT_EQ(missing.error().message.find(Env("TQ_TEST_S3_SECRET_KEY")), std::string::npos);
}

TEST_F(S3BlobStoreTest, LargeObjectsGoUpInParts) {
  S3Options o = Options();
  // 5 MiB is the smallest size S3 allows for a part other than the last.
  o.part_size = 5 << 20;
  o.multipart_threshold = 5 << 20;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  // 12,582,915 bytes: two parts of 5 MiB and a last one of 2 MiB and 3 bytes.
  const std::int64_t size = (12 << 20) + 3;  // three parts
  std::string line = Put(*store, "parts.bin", Generated(size, 77), size);
  // The entity tag of an object sent in parts ends in a hyphen and the number of parts, so the
  // line must end in "-3 12582915}".
  EXPECT_NE(line.find("-3 " + std::to_string(size) + "}"), std::string::npos) << line;
  Answer a = Get("parts.bin");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == GeneratedContent(size, 77)) << "content differs, " << a.body.size() << " bytes";
  // A short reader in a later part aborts the upload: nothing is stored.
  std::string failed = Put(*store, "parts-short.bin", Generated(size, 78, (7 << 20)), size, false);
  // The reader stopped at 7 MiB, after one whole part and 2 MiB of the next, while the announced
  // size stayed above 12 MiB.
  EXPECT_NE(failed.find("short content"), std::string::npos) << failed;
  EXPECT_EQ(Get("parts-short.bin").status, 404);
  // The 404 alone would not show this: parts of an unfinished upload stay on the server without
  // being visible as an object.
  EXPECT_EQ(UnfinishedUploads(bucket_), std::vector<std::string>{}) << "an aborted upload is left behind";
}

TEST_F(S3BlobStoreTest, PutReplacesAndFailedPutsStoreNothing) {
  auto store = OpenStore(Options());
  ASSERT_TRUE(store);
  Put(*store, "a.txt", Generated(100, 1), 100);
  // The second content is shorter than the first, so any rest of the old object would show in the
  // comparison.
  Put(*store, "a.txt", Generated(7, 2), 7);
  EXPECT_EQ(Get("a.txt").body, GeneratedContent(7, 2));

  // Fails on its first call without touching the buffer; the store has to pass this message on.
  auto failing = [](char*, std::size_t) -> Result<std::size_t> { return tovane::Error("reader broke"); };
  auto canceled = Context::Background().WithCancel();
  canceled.Cancel();
  struct Case {
    std::string label;
    std::string key;
    ByteReader reader;
    std::int64_t size;
    Context ctx;
    std::string error_has;
  };
  // Each case has a reader of its own, since a generated reader can be used once. The first stops
  // after 1000 bytes of an announced 1 << 20, which is where the 1000 of 1048576 comes from.
  const Case cases[] = {
      {"short reader", "short.bin", Generated(1 << 20, 3, 1000), 1 << 20, ctx_, "short content: 1000 of 1048576"},
      {"reader error", "broken.bin", failing, 10, ctx_, "reader broke"},
      {"short reader over an object", "a.txt", Generated(50, 4, 20), 50, ctx_, "short content"},
      {"canceled context", "canceled.bin", Generated(10, 5), 10, canceled, "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    keys_.insert(c.key);
    ::testing::internal::CaptureStdout();
    auto st = store->PutFile(c.ctx, c.key, c.reader, c.size);
    // A failed put prints no result line, so whoever reads the output does not take it for a
    // stored object.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.error_has), std::string::npos) << st.error().message;
  }
  EXPECT_EQ(Get("short.bin").status, 404);
  EXPECT_EQ(Get("broken.bin").status, 404);
  EXPECT_EQ(Get("canceled.bin").status, 404);
  // The short put announced 50 bytes for this key and gave 20; the 7 bytes stored before it must
  // still be there.
  EXPECT_EQ(Get("a.txt").body, GeneratedContent(7, 2));
}

// Listing pages through the bucket (three keys a page here) and gives each
// object's write time; the sweep with the embedded ticket store removes
// exactly the objects that no message names and that are old enough.
TEST_F(S3BlobStoreTest, ListsEveryObjectAndTheSweepRemovesOnlyOldUnnamedOnes) {
  S3Options o = Options();
  // Eight objects at three keys a page take three pages, so a listing that stopped after the first
  // or second would miss some.
  o.list_page = 3;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  // Five seconds of slack on both sides allow for a server clock that differs a little and for
  // write times given in coarser steps.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  std::set<std::string> names;
  // The names hold a blank, so the listing must give back names as they were stored; the
  // comparison with names further down checks this.
  for (int i = 0; i < 7; ++i) names.insert("obj " + std::to_string(i) + (i % 2 ? ".png" : ".bin"));
  names.insert("named.txt");
  for (const auto& name : names) Put(*store, name, Generated(3, 1), 3);
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(5);

  auto listed = store->ListFiles(ctx_);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  std::set<std::string> seen;
  for (const auto& obj : *listed) {
    seen.insert(obj.name);
    EXPECT_GE(obj.modified, before) << obj.name;
    EXPECT_LE(obj.modified, after) << obj.name;
  }
  EXPECT_EQ(seen, names);

  const tovane::testing_support::TempDir sweep_dir("tovane-sweep");
  const std::string db_dir = sweep_dir.str();
  {
    auto dal =
        tovane::dal::SqliteDAL::Open({.path = db_dir + "/tovane.db", .durable = false}, tovane::eventlog::Logger());
    ASSERT_TRUE(dal.ok()) << dal.error().message;
    auto ticket = (*dal)->CreateTicket(ctx_, "", "session", "title", "first");
    ASSERT_TRUE(ticket.ok());
    // One named object is needed for the sweep to run at all: the disk test shows that it refuses
    // when the ticket store names none of the objects.
    ASSERT_TRUE((*dal)->PutMessage(ctx_, "n", "", "session", *ticket, {"named.txt"}).ok());

    // Objects just written are too young for the sweep, named or not.
    auto young = tovane::service::SweepUnnamedObjects(ctx_, **dal, *store, std::chrono::hours(1));
    ASSERT_TRUE(young.ok()) << young.error().message;
    // Seven of the eight objects are unnamed, but all were written moments ago, so the one-hour
    // limit keeps every one of them.
    EXPECT_EQ(young->unnamed, 7u);
    EXPECT_EQ(young->removed, 0u);
    // Two hours later the unnamed ones have gone.
    const tovane::testing_support::ManualClock two_hours_on(std::chrono::system_clock::now() + std::chrono::hours(2));
    auto later = tovane::service::SweepUnnamedObjects(ctx_, **dal, *store, std::chrono::hours(1), two_hours_on);
    ASSERT_TRUE(later.ok()) << later.error().message;
    // The sweep before removed nothing, so all eight are listed again; the seven unnamed ones go
    // and named.txt stays.
    EXPECT_EQ(later->listed, 8u);
    EXPECT_EQ(later->removed, 7u);
  }
  for (const auto& name : names) EXPECT_EQ(Get(name).status, name == "named.txt" ? 200 : 404) << name;
}

TEST_F(S3BlobStoreTest, ConcurrentPutsFromManyThreads) {
  auto store = OpenStore(Options());
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 2;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The keys are recorded before the threads start, because the set must not be changed by several
  // threads at once. For the same reason the threads call PutFile directly and not the fixture's
  // Put.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) keys_.insert("c" + std::to_string(t) + "-" + std::to_string(i));
  ::testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each object its own content: thread 3 with its second object uses seed 301. The
        // check after the join works out the same number again.
        unsigned seed = static_cast<unsigned>(t * 100 + i);
        if (!store->PutFile(ctx_, "c" + std::to_string(t) + "-" + std::to_string(i), Generated(20000, seed), 20000)
                 .ok())
          ++failures;
      }
    });
  }
  // The capture, the failure count and the objects are looked at only after every upload has
  // ended.
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(Get("c" + std::to_string(t) + "-" + std::to_string(i)).body,
                GeneratedContent(20000, static_cast<unsigned>(t * 100 + i)));
}

// Without a server: settings and transport failures.
TEST(S3BlobStoreOffline, RefusesBadSettingsAndReportsAnUnreachableStore) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one when the socket is bound.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port that the system picked; it is in network byte order, hence the conversion
  // below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(fd);  // bound but never listening: connections are refused

  struct Case {
    std::string label;
    std::string endpoint, access, secret;
    ErrorKind kind;
    std::string error_has;
  };
  // The first four must be refused for their settings alone, as invalid arguments. The last passes
  // those checks and fails at its first request, the HEAD for the bucket pair, as unavailable.
  const Case cases[] = {
      {"no endpoint", "", "a:b", "s3cret-value", ErrorKind::kInvalidArgument, "endpoint not set"},
      {"endpoint with a scheme", "http://127.0.0.1:9000", "a:b", "s3cret-value", ErrorKind::kInvalidArgument,
       "without scheme"},
      {"no access key", "127.0.0.1:1", "", "s3cret-value", ErrorKind::kInvalidArgument, "access key not set"},
      {"no secret", "127.0.0.1:1", "a:b", "", ErrorKind::kInvalidArgument, "secret key not set"},
      {"nobody listening", closed, "a:b", "s3cret-value", ErrorKind::kUnavailable, "HEAD pair: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = S3BlobStore::New(Context::Background(), tovane::eventlog::Logger(), c.endpoint, c.access, c.secret,
                              "tok-en-value", false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_NE(s.error().message.find(c.error_has), std::string::npos) << s.error().message;
    // Neither the secret nor the token may appear in an error, whether it comes from the settings
    // or from the connection.
    EXPECT_EQ(s.error().message.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(s.error().message.find("tok-en-value"), std::string::npos);
  }
}

TEST(S3BlobStoreOffline, ErrorDocumentsAndKeyEncoding) {
  // The escaped characters in the message must come back decoded: &lt;x&gt; as <x> and &amp; as a
  // plain ampersand.
  auto doc = S3BlobStore::ParseErrorDocument(
      "<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>NoSuchKey</Code><Message>The key &lt;x&gt; &amp; "
      "more</Message><RequestId>tx1</RequestId></Error>");
  EXPECT_EQ(doc.code, "NoSuchKey");
  EXPECT_EQ(doc.message, "The key <x> & more");
  // A code counts only inside an Error element; another document, or an empty body, gives an empty
  // code and no failure.
  EXPECT_EQ(S3BlobStore::ParseErrorDocument("<ListBucketResult><Code>x</Code></ListBucketResult>").code, "");
  EXPECT_EQ(S3BlobStore::ParseErrorDocument("").code, "");

  struct Case {
    std::string key, encoded;
  };
  // Letters, digits and the four marks hyphen, dot, underscore and tilde stay. A blank becomes %20
  // and not a plus, a slash is encoded too so that the key remains one path segment, and other
  // bytes are encoded singly with capital hex digits.
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"dir/x?y#z%", "dir%2Fx%3Fy%23z%25"},
      {"\xD1\x84", "%D1%84"},
  };
  for (const Case& c : cases) EXPECT_EQ(S3BlobStore::EncodeKey(c.key), c.encoded) << c.key;
}

}  // namespace
