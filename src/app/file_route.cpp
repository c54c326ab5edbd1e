/*
 * Streams one ticket attachment to the client. ServeFile has the service open the object on the
 * work pool, answers a refusal with its mapped status, and otherwise sets the headers and loops:
 * read a piece on the pool, write it, flush it. The two public helpers turn uploader-supplied text
 * into header values; the media type has to be cleaned first, because the disposition is chosen
 * from the cleaned type.
 */
#include "app/file_route.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "http/blocking.hpp"
#include "http/streaming.hpp"
#include "http_adapters/outcome_status.hpp"

namespace tovane::app {

namespace {

// 256 << 10 is 262144 bytes, the size of the one buffer a download reuses for all its pieces.
constexpr std::size_t kPiece = 256 << 10;

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '#' ||
         c == '$' || c == '&' || c == '-' || c == '^' || c == '_' || c == '.' || c == '+';
}

// Compares exactly, so it relies on SafeMediaType having lower-cased the type and dropped its
// parameters. A type such as image/svg+xml is not listed and goes out as an attachment.
bool InlineType(std::string_view type) {
  for (std::string_view t : {"image/png", "image/jpeg", "image/gif", "image/webp"})
    if (type == t) return true;
  return false;
}

}  // namespace

// For example " Image/PNG; q=1" is cut at the semicolon, trimmed and lower-cased to "image/png".
// "text/a/b" fails because the second slash is no token character.
std::string SafeMediaType(std::string_view uploaded) {
  // type "/" subtype, both tokens, lower-cased; parameters are dropped.
  std::string_view bare = uploaded.substr(0, uploaded.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
  while (!bare.empty() && bare.front() == ' ') bare.remove_prefix(1);
  auto slash = bare.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == bare.size() || bare.size() > 127)
    return "application/octet-stream";
  std::string out;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    char c = bare[i];
    if (i != slash && !IsTokenChar(c)) return "application/octet-stream";
    out.push_back(text::AsciiLower(c));
  }
  return out;
}

// "é 1.txt" gives the fallback "_ 1.txt" and the encoded form "%C3%A9%201.txt". Quotes,
// backslashes and line breaks become "_" or percent codes, so a name cannot end the quoted string
// or the header.
std::string ContentDisposition(std::string_view name, std::string_view media_type) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fallback, encoded;
  for (unsigned char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // One stand-in for each character of the fallback: UTF-8's
    // continuation bytes add none.
    if (plain || c == ' ')
      fallback.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)
      fallback.push_back('_');
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  // Reached by an empty name or one made only of continuation bytes; both forms are replaced so
  // that they agree.
  if (fallback.empty()) fallback = encoded = "file";
  std::string out = InlineType(media_type) ? "inline" : "attachment";
  out += "; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
  return out;
}

namespace {

boost::asio::awaitable<void> ServeFile(service::Tovane& svc, WorkPool& work, http::ResponseWriter& w,
                                       http::Request& r) {
  const Context ctx = r.ctx;
  const std::string ticket = r.QueryValue("ticket"), object = r.QueryValue("name");
  // Shared ownership lets each read closure below keep the opened content alive on the pool.
  auto file = std::make_shared<service::FileDownload>(
      co_await http::RunBlocking(work, [&svc, ctx, ticket, object] { return svc.OpenFile(ctx, ticket, object); }));
  if (file->outcome != Outcome::kOk) {
    http::Error(w, file->refusal, http_adapters::HttpStatus(file->outcome));
    co_return;
  }
  // Null when the writer does not stream; the pieces are then written without a flush between
  // them.
  auto* out = dynamic_cast<http::StreamingWriter*>(&w);
  const std::string type = SafeMediaType(file->type);
  auto& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Content-Disposition", ContentDisposition(file->name.empty() ? object : file->name, type));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);

  auto buf = std::make_shared<std::vector<char>>(kPiece);
  std::int64_t sent = 0;
  while (sent < file->content.size) {
    auto got = co_await http::RunBlocking(work, [file, buf] { return file->content.read(buf->data(), buf->size()); });
    // Status 200 has been given by now, so a failed read can no longer become an error status and
    // throws instead.
    if (!got.ok()) throw std::runtime_error("file " + object + ": " + got.error().message);
    // Without this a zero-byte read would leave sent unchanged and the loop would never end.
    if (*got == 0) throw std::runtime_error("file " + object + ": shorter than its size");
    if (Status st = w.Write(std::string_view(buf->data(), *got)); !st) co_return;  // the client has gone
    sent += static_cast<std::int64_t>(*got);
    if (out) {
      if (Status st = co_await out->Flush(); !st) co_return;
    }
  }
}

}  // namespace

http::Handler FileRoute(service::Tovane& svc, WorkPool& work) {
  return [&svc, &work](http::ResponseWriter& w, http::Request& r) { return ServeFile(svc, work, w, r); };
}

}  // namespace tovane::app
