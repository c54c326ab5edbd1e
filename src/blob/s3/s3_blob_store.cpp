/*
 * Talks to an S3-compatible store with signed HTTP requests through libcurl. An operation fills a
 * Call and passes it to Perform, which runs it on the calling thread's handle, moves bodies and
 * headers through callbacks that share one Transfer, and returns a Response for whatever status
 * arrives; the operation then judges that status itself. Large uploads are split into parts and
 * reads go through a window of bounded size, so neither holds a whole object in memory. Open comes
 * first: it checks the options, sets up libcurl and makes sure the bucket exists.
 */
#include "blob/s3/s3_blob_store.hpp"

#include "core/lines.hpp"

#include <chrono>
#include <ctime>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tovane::dal {

namespace {

// ReadRange's data passes through the same buffer, so OpenFile clamps its window to this value; a
// larger one would arrive cut off and be reported as short.
constexpr std::size_t kMaxResponseBody = 1 << 20;  // error documents and listings

// Runs before the first handle is created. call_once makes stores opened from several threads wait
// for one finished setup.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// This thread's easy handle, reset for the next request; reusing it keeps
// its connections to the store open.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Compares header names without regard to ASCII case: setting bit 0x20 turns 'E' (0x45) into 'e'
// (0x65) and leaves '-' as it is.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Decodes in a single pass, so the output of one entity is not decoded again: "&amp;lt;" becomes
// "&lt;", not "<". An '&' that starts none of the five known entities is copied as it stands.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        // The loop's own ++i takes the last step past the entity.
        i += entity.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The text of the first <tag>...</tag> in `xml`, or nullopt.
std::optional<std::string> XmlElement(std::string_view xml, std::string_view tag) {
  // The tag is matched as exact text, so an opening tag that carries attributes is not found.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = xml.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return XmlUnescape(xml.substr(a, b - a));
}

// "2026-12-21T04:45:01.000Z" (the listing's LastModified); nullopt when the
// text has another form.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  char zone = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &millis, &zone);
  // All eight fields must be read. For "2026-12-21T04:45:01Z" the scan stops at the missing '.'
  // with six, and the second form is tried.
  if (n != 8 || zone != 'Z') {
    millis = 0;
    n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &zone);
    if (n != 7 || zone != 'Z') return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, which the 'Z' stands for; mktime would apply the server's time
  // zone.
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(millis);
}

// Strips one pair of quotes only when both are there, so an already bare value passes through
// unchanged.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// One HTTP request to the store.
struct S3BlobStore::Call {
  std::string method;                  // HEAD, GET, PUT, POST, DELETE
  std::string key;                     // "" = the bucket itself
  std::string query;                   // without '?'
  const ByteReader* reader = nullptr;  // PUT body
  std::int64_t size = 0;               // PUT body length
  std::string body;                    // POST body
  std::string range;                   // GET: "first-last" of the Range header, "" = whole object
  std::string what;                    // for error texts, e.g. "PUT pair/x.png"
};

// What Perform returns for any complete HTTP exchange, error statuses included, so callers must
// check `status` first. The strings are empty when the answer lacks the header.
struct S3BlobStore::Response {
  long status = 0;
  std::string body;
  std::string etag;
  std::string version_id;
  // Unset when the header is missing or is not a plain non-negative number. For a HEAD it is the
  // object's size, although no body follows.
  std::optional<std::int64_t> content_length;
};

namespace {

// The state of one running request, shared by Perform and the four callbacks. It lives on
// Perform's stack, and its pointers lead into that call's Response, so it is valid only while the
// request runs. During an upload `left` + `sent` equals `total`.
struct Transfer {
  const Context* ctx = nullptr;
  const ByteReader* reader = nullptr;
  std::int64_t left = 0;
  std::int64_t sent = 0;
  std::int64_t total = 0;
  // Keeps the reader's own error, because libcurl itself reports only that a callback aborted the
  // transfer.
  std::optional<Error> read_error;
  bool canceled = false;
  std::string* body = nullptr;
  std::string* etag = nullptr;
  std::string* version_id = nullptr;
  std::optional<std::int64_t>* content_length = nullptr;
};

// Feeds an upload from the caller's reader. It never asks for more than `left`, so when several
// parts share one reader, each takes just its own bytes and the next continues where it stopped.
size_t ReadBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->left <= 0) return 0;
  std::size_t want = std::min<std::size_t>(size * nitems, static_cast<std::size_t>(t->left));
  auto got = (*t->reader)(buf, want);
  if (!got.ok()) {
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  // The reader ended while bytes are still owed. Returning 0 here would tell libcurl that the body
  // is complete, so the transfer is aborted instead.
  if (*got == 0) {
    t->read_error = Error(ErrorKind::kInvalidArgument,
                          "short content: " + std::to_string(t->sent) + " of " + std::to_string(t->total) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(*got, want);
  t->left -= static_cast<std::int64_t>(n);
  t->sent += static_cast<std::int64_t>(n);
  return n;
}

// Collects the answer up to the cap and drops the rest. It still reports all bytes as taken, since
// libcurl treats a smaller count as a write error and fails the transfer.
size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (t->body->size() < kMaxResponseBody) t->body->append(data, std::min(n, kMaxResponseBody - t->body->size()));
  return n;
}

// Gets one header line per call. Status lines such as "HTTP/1.1 200 OK" have no colon and are
// skipped, and Trim removes the line end from the value. The full length must be returned, or
// libcurl ends the transfer.
size_t ReadHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * nitems);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (SameName(name, "ETag"))
      *t->etag = Unquote(std::string(value));
    else if (SameName(name, "x-amz-version-id"))
      *t->version_id = std::string(value);
    else if (SameName(name, "Content-Length")) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value; otherwise the length stays unset.
      if (ec == std::errc() && end == value.data() + value.size() && n >= 0) *t->content_length = n;
    }
  }
  return size * nitems;
}

// libcurl calls this repeatedly during a transfer, even while no data moves, so a canceled context
// can end a waiting request. A nonzero result aborts it, and `canceled` tells Perform why.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Percent-encodes every byte outside the unreserved set, '/' included, so a key stays one path
// segment: "a b/c" becomes "a%20b%2Fc". The hex digits are uppercase because the request signature
// is computed over that form.
std::string S3BlobStore::EncodeKey(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

S3BlobStore::ErrorDocument S3BlobStore::ParseErrorDocument(const std::string& xml) {
  ErrorDocument doc;
  // Matched without the '>' so that an Error element with attributes counts too. Other documents
  // give an empty `code`, which callers take to mean that there is no error document.
  if (xml.find("<Error") == std::string::npos) return doc;
  doc.code = XmlElement(xml, "Code").value_or("");
  doc.message = XmlElement(xml, "Message").value_or("");
  return doc;
}

std::string S3BlobStore::Url(const std::string& key, const std::string& query) const {
  std::string url = (opt_.secure ? "https://" : "http://") + opt_.endpoint + "/" + EncodeKey(opt_.bucket);
  if (!key.empty()) url += "/" + EncodeKey(key);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Error texts may quote what the store or libcurl said, so the secret key and the token are cut
// out before a text leaves this class. The encoded form is searched too, since a '/' in a secret
// shows up as "%2F" in a URL.
std::string S3BlobStore::Scrub(std::string text) const {
  for (const std::string* secret : {&opt_.secret_key, &opt_.token}) {
    // An unset token is empty, and an empty string is found at every position: the loop below
    // would insert text without end.
    if (secret->size() < 3) continue;
    for (const std::string& form : {*secret, EncodeKey(*secret)}) {
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at))
        text.replace(at, form.size(), "[redacted]");
    }
  }
  return text;
}

// Builds texts such as "s3 PUT pair/x.png: HTTP 403 AccessDenied: Access Denied"; without an error
// document only the status is given. The kind lets callers tell a missing object (404) and a
// failing store (500 and up) from other refusals.
Error S3BlobStore::HttpError(const std::string& what, const Response& r) const {
  ErrorDocument doc = ParseErrorDocument(r.body);
  std::string text = "s3 " + what + ": HTTP " + std::to_string(r.status);
  if (!doc.code.empty()) text += " " + doc.code;
  if (!doc.message.empty()) text += ": " + doc.message;
  ErrorKind kind = r.status == 404   ? ErrorKind::kNotFound
                   : r.status >= 500 ? ErrorKind::kUnavailable
                                     : ErrorKind::kGeneric;
  return Error(kind, Scrub(std::move(text)));
}

// Runs one request and blocks until it ends. An Error means that no usable answer came; any HTTP
// status, even 500, is returned as a Response. Nothing is retried, since the bytes taken from an
// upload's reader cannot be read again.
Result<S3BlobStore::Response> S3BlobStore::Perform(const Context& ctx, const Call& call) const {
  if (ctx.Done()) return Error(ErrorKind::kCanceled, "s3 " + call.what + ": context canceled");
  CURL* h = ThreadHandle();
  if (!h) return Error(ErrorKind::kUnavailable, "s3 " + call.what + ": can not create a libcurl handle");

  Response resp;
  Transfer t;
  t.ctx = &ctx;
  t.body = &resp.body;
  t.etag = &resp.etag;
  t.version_id = &resp.version_id;
  t.content_length = &resp.content_length;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw = nullptr;
  // Stands in for a hash of the body, which could be had only by reading the whole upload before
  // sending it.
  raw = curl_slist_append(raw, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  // No "Expect:" override: libcurl 7.88 signs the empty header that it then
  // leaves out of the request, and the store refuses the signature. Uploads
  // keep libcurl's "Expect: 100-continue", which also lets the store refuse
  // a request before its body is streamed.
  if (!opt_.token.empty()) raw = curl_slist_append(raw, ("x-amz-security-token: " + opt_.token).c_str());
  // S3's POST bodies are XML (an empty body still gets a type: an empty
  // header would be signed but not sent, as with "Expect:").
  if (call.method == "POST") raw = curl_slist_append(raw, "Content-Type: application/xml");
  if (!call.range.empty()) raw = curl_slist_append(raw, ("Range: bytes=" + call.range).c_str());
  Slist headers(raw);

  std::string url = Url(call.key, call.query);
  // Names the provider, region and service to sign for: region "us-east-1" gives
  // "aws:amz:us-east-1:s3".
  std::string sigv4 = "aws:amz:" + opt_.region + ":s3";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, opt_.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, opt_.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a stalled store ends the request
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (auto deadline = ctx.Deadline()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    // At least 1 ms, because libcurl takes 0 as no limit at all: a deadline that passed 5 ms ago
    // gives -5, which becomes 1. Without a deadline only the connect and low-speed limits above
    // apply.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (call.method == "HEAD") {
    // Without this libcurl would wait for the body that Content-Length announces and a HEAD never
    // sends.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.method == "PUT") {
    t.reader = call.reader;
    // The announced length and the count that ReadBody works down must be the same, or the body
    // would not match its Content-Length.
    t.left = t.total = call.size;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.size));
  } else if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this data; `call` outlives the transfer, so the pointer stays valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    // GET is what a freshly reset handle sends, so only the remaining method, DELETE, has to be
    // named.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // The handle keeps pointers to this call's buffers: drop them before they go.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Checked before `rc`, because a failed reader and a canceled context both show up there as a
  // mere aborted transfer. The reader's error keeps its kind.
  if (t.read_error) return Error(t.read_error->kind, Scrub("s3 " + call.what + ": " + t.read_error->message));
  if (t.canceled) return Error(ErrorKind::kCanceled, "s3 " + call.what + ": context canceled");
  if (rc != CURLE_OK) {
    std::string text = "s3 " + call.what + ": " + curl_easy_strerror(rc);
    if (errbuf[0]) text += " (" + std::string(errbuf) + ")";
    // A timeout counts as the caller's only when the context has ended; the connect and low-speed
    // limits give the same code but mean that the store is unreachable or stalled.
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT && ctx.Done() ? ErrorKind::kCanceled : ErrorKind::kUnavailable;
    return Error(kind, Scrub(std::move(text)));
  }
  return resp;
}

// Asks for the bucket first and creates it only on 404. Other statuses, such as 403, are errors,
// because they do not show that the bucket is missing.
Status S3BlobStore::EnsureBucket(const Context& ctx) const {
  Call head{.method = "HEAD", .what = "HEAD " + opt_.bucket};
  auto r = Perform(ctx, head);
  if (!r.ok()) return r.error();
  if (r->status == 200) return Ok();
  if (r->status != 404) {
    // A HEAD answer has no body; a GET of the same bucket tells the reason.
    Call why{.method = "GET", .query = "location=", .what = "HEAD " + opt_.bucket};
    auto detail = Perform(ctx, why);
    // The GET's answer is used only if it has the same status and an error code; otherwise it may
    // describe another problem than the HEAD met.
    if (detail.ok() && detail->status == r->status && !ParseErrorDocument(detail->body).code.empty())
      return HttpError(head.what, *detail);
    return HttpError(head.what, *r);
  }
  Call create{.method = "PUT", .reader = nullptr, .size = 0, .what = "PUT " + opt_.bucket};
  // Never called, since ReadBody stops at once when no bytes are left; it only gives the empty PUT
  // a valid reader.
  ByteReader empty = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };
  create.reader = &empty;
  auto c = Perform(ctx, create);
  if (!c.ok()) return c.error();
  if (c->status == 200) return Ok();
  // Another process may create the bucket between the HEAD and this PUT. If it belongs to the same
  // account, the goal is reached.
  if (c->status == 409 && ParseErrorDocument(c->body).code == "BucketAlreadyOwnedByYou") return Ok();
  return HttpError(create.what, *c);
}

Result<std::unique_ptr<S3BlobStore>> S3BlobStore::New(const Context& ctx, eventlog::Logger logger, std::string endpoint,
                                                      std::string accessKey, std::string secretKey, std::string token,
                                                      bool secure) {
  S3Options opt;
  opt.endpoint = std::move(endpoint);
  opt.access_key = std::move(accessKey);
  opt.secret_key = std::move(secretKey);
  opt.token = std::move(token);
  opt.secure = secure;
  return Open(ctx, std::move(logger), std::move(opt));
}

Result<std::unique_ptr<S3BlobStore>> S3BlobStore::Open(const Context& ctx, eventlog::Logger logger, S3Options options) {
  if (options.endpoint.empty()) return Error(ErrorKind::kInvalidArgument, "s3 endpoint not set");
  if (options.endpoint.find("://") != std::string::npos || options.endpoint.find('/') != std::string::npos)
    return Error(ErrorKind::kInvalidArgument, "s3 endpoint must be host:port without scheme or path");
  if (options.access_key.empty()) return Error(ErrorKind::kInvalidArgument, "s3 access key not set");
  if (options.secret_key.empty()) return Error(ErrorKind::kInvalidArgument, "s3 secret key not set");
  if (options.bucket.empty()) return Error(ErrorKind::kInvalidArgument, "s3 bucket not set");
  // S3 refuses parts under 5 MiB except the last one, so a smaller setting is raised.
  if (options.part_size < (5 << 20)) options.part_size = 5 << 20;
  // With the threshold at or above the part size, a multipart upload has at least two parts: at 5
  // MiB for both, an object one byte larger goes as 5 MiB and 1 byte.
  if (options.multipart_threshold < options.part_size) options.multipart_threshold = options.part_size;
  GlobalInit();
  std::unique_ptr<S3BlobStore> store(new S3BlobStore(logger.Module("minio"), std::move(options)));
  if (Status st = store->EnsureBucket(ctx); !st.ok()) return st.error();
  return store;
}

// Sends the object in one request and returns the text for PutFile's result line: the ETag,
// followed by " version=<id>" when the store gave one.
Result<std::string> S3BlobStore::PutSingle(const Context& ctx, const std::string& key, const ByteReader& reader,
                                           std::int64_t size) const {
  Call put{.method = "PUT", .key = key, .reader = &reader, .size = size, .what = "PUT " + opt_.bucket + "/" + key};
  auto r = Perform(ctx, put);
  if (!r.ok()) return r.error();
  if (r->status != 200) return HttpError(put.what, *r);
  std::string etag = r->etag;
  if (!r->version_id.empty()) etag += " version=" + r->version_id;
  return etag;
}

// Runs the three steps of a multipart upload: start it to get an id, send the parts in order, then
// complete it with the list of their ETags. The object appears under its key only with the
// completion. The result has the same form as PutSingle's.
Result<std::string> S3BlobStore::PutMultipart(const Context& ctx, const std::string& key, const ByteReader& reader,
                                              std::int64_t size) const {
  const std::string what = opt_.bucket + "/" + key;
  auto init =
      Perform(ctx, Call{.method = "POST", .key = key, .query = "uploads=", .what = "POST " + what + "?uploads"});
  if (!init.ok()) return init.error();
  if (init->status != 200) return HttpError("POST " + what + "?uploads", *init);
  auto upload_id = XmlElement(init->body, "UploadId");
  if (!upload_id || upload_id->empty()) return Error("s3 POST " + what + "?uploads: no UploadId in the answer");
  // The id comes from the store and may hold characters with a meaning in a query, so it is
  // encoded once for all later requests.
  const std::string id_query = "uploadId=" + EncodeKey(*upload_id);

  // Every failure after the id is known leaves through here, since the store keeps the parts of an
  // unfinished upload until it is told to drop them. The outcome of the DELETE is ignored and the
  // first error is returned.
  auto abort_upload = [&](Error e) -> Result<std::string> {
    // Best effort, also when the caller's context has ended.
    (void)Perform(Context::Background().WithTimeout(std::chrono::seconds(30)),
                  Call{.method = "DELETE", .key = key, .query = id_query, .what = "DELETE " + what});
    return e;
  };

  std::vector<std::string> etags;
  std::int64_t offset = 0;
  // Part numbers start at 1. The parts go one after another because they share one sequential
  // reader: 12 MiB with 5 MiB parts is sent as 5, 5 and 2.
  for (int part = 1; offset < size; ++part) {
    std::int64_t n = std::min(opt_.part_size, size - offset);
    // partNumber stands before uploadId because the signature needs the parameters sorted by name.
    Call put{.method = "PUT",
             .key = key,
             .query = "partNumber=" + std::to_string(part) + "&" + id_query,
             .reader = &reader,
             .size = n,
             .what = "PUT " + what + " part " + std::to_string(part)};
    auto r = Perform(ctx, put);
    if (!r.ok()) return abort_upload(r.error());
    if (r->status != 200) return abort_upload(HttpError(put.what, *r));
    // Kept in sending order, so etags[i] belongs to part i + 1 in the completion document.
    etags.push_back(r->etag);
    offset += n;
  }
  std::string doc = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    doc += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" + XmlEscape(etags[i]) +
           "\"</ETag></Part>";
  doc += "</CompleteMultipartUpload>";
  Call complete{.method = "POST", .key = key, .query = id_query, .body = doc, .what = "POST " + what + " complete"};
  auto r = Perform(ctx, complete);
  if (!r.ok()) return abort_upload(r.error());
  // A completion can fail after the 200 status line: the body then is an error.
  if (r->status != 200 || !ParseErrorDocument(r->body).code.empty()) return abort_upload(HttpError(complete.what, *r));
  // The body's ETag is preferred to the header's. XmlElement has already turned "&quot;" into
  // quotes, which Unquote then removes.
  std::string etag = Unquote(XmlElement(r->body, "ETag").value_or(r->etag));
  if (!r->version_id.empty()) etag += " version=" + r->version_id;
  return etag;
}

// A size equal to the threshold still goes in one request, and so does an empty object. The result
// line is printed only after the store has confirmed the upload.
Status S3BlobStore::PutFile(const Context& ctx, const std::string& filename, const ByteReader& reader,
                            std::int64_t size) {
  if (filename.empty()) return Error(ErrorKind::kInvalidArgument, "s3 PUT: empty object name");
  if (size < 0) return Error(ErrorKind::kInvalidArgument, "s3 PUT " + filename + ": negative size");
  auto etag = size > opt_.multipart_threshold ? PutMultipart(ctx, filename, reader, size)
                                              : PutSingle(ctx, filename, reader, size);
  if (!etag.ok()) return etag.error();
  lines::Write("{" + opt_.bucket + " " + filename + " " + *etag + " " + std::to_string(size) + "}");
  return Ok();
}

// Fetches the listing page by page and returns all of it or an error, never a part: a single
// malformed entry fails the call.
Result<std::vector<StoredObject>> S3BlobStore::ListFiles(const Context& ctx) {
  std::vector<StoredObject> out;
  std::string token;
  for (;;) {
    // Query parameters in their canonical (sorted) order for the signature.
    std::string query = token.empty() ? std::string() : "continuation-token=" + EncodeKey(token) + "&";
    query += "list-type=2&max-keys=" + std::to_string(opt_.list_page);
    Call list{.method = "GET", .key = "", .query = query, .what = "GET " + opt_.bucket + " (list)"};
    auto r = Perform(ctx, list);
    if (!r.ok()) return r.error();
    if (r->status != 200) return HttpError(list.what, *r);
    std::string_view xml = r->body;
    for (auto at = xml.find("<Contents>"); at != std::string_view::npos; at = xml.find("<Contents>", at)) {
      auto end = xml.find("</Contents>", at);
      if (end == std::string_view::npos) return Error("s3 " + list.what + ": malformed listing");
      // The search is limited to one entry, so a missing Key cannot be filled from the next one.
      std::string_view item = xml.substr(at, end - at);
      auto key = XmlElement(item, "Key");
      auto modified = ParseIsoTime(XmlElement(item, "LastModified").value_or(""));
      if (!key || !modified) return Error("s3 " + list.what + ": malformed listing entry");
      out.push_back(StoredObject{std::move(*key), *modified});
      at = end;
    }
    if (XmlElement(xml, "IsTruncated").value_or("false") != "true") break;
    auto next = XmlElement(xml, "NextContinuationToken");
    // A repeated token would fetch the same page forever.
    if (!next || next->empty() || *next == token)
      return Error("s3 " + list.what + ": truncated listing without a next token");
    token = std::move(*next);
  }
  return out;
}

Status S3BlobStore::DeleteFile(const Context& ctx, const std::string& id) {
  if (id.empty()) return Error(ErrorKind::kInvalidArgument, "s3 DELETE: empty object name");
  Call del{.method = "DELETE", .key = id, .what = "DELETE " + opt_.bucket + "/" + id};
  auto r = Perform(ctx, del);
  if (!r.ok()) return r.error();
  // A missing object (404) counts as removed, so a delete can be repeated.
  if (r->status == 200 || r->status == 204 || r->status == 404) return Ok();
  return HttpError(del.what, *r);
}

// Fetches exactly `length` bytes, which must be at least 1. The Range header names the last byte,
// not the end: offset 0 and length 1048576 give "0-1048575".
Result<std::string> S3BlobStore::ReadRange(const Context& ctx, const std::string& key, std::int64_t offset,
                                           std::int64_t length) const {
  Call get{.method = "GET",
           .key = key,
           .range = std::to_string(offset) + "-" + std::to_string(offset + length - 1),
           .what = "GET " + opt_.bucket + "/" + key};
  auto r = Perform(ctx, get);
  if (!r.ok()) return r.error();
  // 206 means that the range was honored. A plain 200 carries the object from its first byte, so
  // it can be used only when the window starts there.
  if (r->status != 206 && !(r->status == 200 && offset == 0)) return HttpError(get.what, *r);
  if (r->body.size() < static_cast<std::size_t>(length))
    return Error(ErrorKind::kUnavailable, "s3 " + get.what + ": " + std::to_string(r->body.size()) + " of " +
                                              std::to_string(length) + " bytes from offset " + std::to_string(offset));
  r->body.resize(static_cast<std::size_t>(length));  // a store that ignored the range sent more
  return std::move(r->body);
}

// Learns the size with a HEAD and fetches no content yet; the returned reader then gets one window
// at a time through ReadRange. The size is fixed here, and an object that has shrunk since makes a
// later read fail as short.
Result<BlobReader> S3BlobStore::OpenFile(const Context& ctx, const std::string& name) {
  if (name.empty()) return Error(ErrorKind::kNotFound, "s3 GET: empty object name");
  Call head{.method = "HEAD", .key = name, .what = "HEAD " + opt_.bucket + "/" + name};
  auto r = Perform(ctx, head);
  if (!r.ok()) return r.error();
  if (r->status != 200) return HttpError(head.what, *r);
  if (!r->content_length) return Error("s3 " + head.what + ": no Content-Length in the answer");

  // The reader's state: the window of bytes fetched and not yet handed out.
  struct State {
    const S3BlobStore* store = nullptr;
    Context ctx = Context::Background();
    std::string key;
    std::int64_t size = 0;
    std::int64_t next = 0;  // offset of the next window to fetch
    std::string window;
    std::size_t at = 0;  // first byte of `window` not yet handed out
  };
  // Shared, so that copies of the reader continue from one common position.
  auto st = std::make_shared<State>();
  st->store = this;
  st->ctx = ctx;
  st->key = name;
  st->size = *r->content_length;
  // At least 1, so that each fetch makes progress, and no more than WriteBody keeps of an answer.
  const std::int64_t step = std::clamp<std::int64_t>(opt_.read_window, 1, kMaxResponseBody);
  BlobReader out;
  out.size = st->size;
  out.read = [st, step](char* buf, std::size_t len) -> Result<std::size_t> {
    // True at the start too, when the window is empty, so the first read fetches. With a 1 MiB
    // step, 2500000 bytes arrive as windows of 1048576, 1048576 and 402848.
    if (st->at == st->window.size()) {
      if (st->next >= st->size) return std::size_t{0};
      auto got = st->store->ReadRange(st->ctx, st->key, st->next, std::min(step, st->size - st->next));
      // Nothing in the state has changed yet, so another read would ask for the same window again.
      if (!got.ok()) return got.error();
      st->window = std::move(*got);
      st->at = 0;
      st->next += static_cast<std::int64_t>(st->window.size());
    }
    // A read stops at the end of the window, so it may give fewer bytes than asked while more
    // follow; only 0 marks the end.
    std::size_t n = std::min(len, st->window.size() - st->at);
    std::memcpy(buf, st->window.data() + st->at, n);
    st->at += n;
    return n;
  };
  return out;
}

}  // namespace tovane::dal
