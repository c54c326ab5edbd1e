// Fuzzes the upload routes' admission path: the body sink that the server
// makes from a request's headers (session from the cookie or the header)
// and feeds with the body, checking a leading ticket field before any file
// is kept. Input: one byte of flags, then the body (boundary "b0undary").
// Flag bits: 0-1 choose the credentials (a valid header token, a valid
// cookie, a token with a flipped byte, none), 2-7 seed the chunking. Only
// the ticket "own" admits the session. Aborts when an invariant breaks:
//   - a request is refused before any byte is fed exactly when it carries no
//     token that the decoder accepts;
//   - admission is asked at most once, with the value of the first ticket
//     field that came before the first file part;
//   - a refused body has no file spooled at the moment of the refusal, and
//     the handler is handed no file;
//   - a body that was not refused hands the handler a form or an error,
//     never both; a refused one always its reason;
//   - no spooled file outlives the request.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/upload_sink.hpp"
#include "fuzz_support.hpp"
#include "http/multipart.hpp"
#include "jwt/jwt.hpp"
#include "model/id.hpp"

namespace {

using tovane::fuzzing::BrokenWith;
using tovane::fuzzing::FilesIn;

const std::string& SpoolDir() {
  static const std::string dir = tovane::fuzzing::MakeTempDir("tovane-admission-fuzz");
  return dir;
}

const std::string& Token() {
  static const std::string token = [] {
    tovane::jwt::SetSessionKey("fuzz key");
    tovane::jwt::JwtAdapter c;
    c.ID = tovane::model::NewID();
    c.Session = "fuzz-session";
    c.Created = c.LastSeen = 1'700'000'000'000;
    auto t = c.Encode();
    if (!t.ok()) BrokenWith("can not sign a token", t.error().message);
    return *t;
  }();
  return token;
}

// The first ticket value before the first file part, by a parse of its own
// (nullopt: none came first, or the parse never reached a file).
std::optional<std::string> LeadingTicket(std::string_view body) {
  std::optional<std::string> seen;
  bool reached = false;
  tovane::http::MultipartParser parser("b0undary", {.temp_dir = SpoolDir()},
                                       [&](const tovane::MultipartForm& so_far, std::string_view) {
                                         if (!reached) seen = so_far.FirstValue("ticket");
                                         reached = true;
                                         return tovane::Ok();
                                       });
  (void)parser.Feed(body);
  if (seen && seen->empty()) return std::nullopt;
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> asked;
  tovane::app::UploadGate gate;
  gate.spool_dir = SpoolDir();
  gate.admit_ticket = [&](const tovane::Context& ctx, const std::string& ticket) -> tovane::Status {
    if (!tovane::jwt::SessionOf(ctx)) BrokenWith("admission asked without the session");
    asked.push_back(ticket);
    return ticket == "own" ? tovane::Ok() : tovane::Error(tovane::ErrorKind::kForbidden, "forbidden");
  };
  auto route = tovane::app::MultipartBody(1 << 20, gate);

  tovane::http::Request req{.ctx = tovane::Context::Background()};
  req.method = "POST";
  req.path = "/support/sendFiles";
  req.headers.Add("Content-Type", "multipart/form-data; boundary=b0undary");
  std::string token = Token();
  const unsigned credentials = flags & 3;
  if (credentials == 2) token[(flags >> 2) % token.size()] ^= 0x01;
  if (credentials == 1)
    req.headers.Add("Cookie", "Authorization=" + token);
  else if (credentials != 3)
    req.headers.Add("Authorization", "Bearer " + token);
  // The decoder is the reference: a flipped byte may still decode.
  const bool has_session = credentials != 3 && tovane::jwt::Decode(token).ok();

  {
    auto sink = route.make_sink(req);
    if (sink->Refused() != !has_session)
      BrokenWith("the headers' session decided wrongly", std::to_string(credentials));
    bool refused = sink->Refused();
    std::uint64_t seed = flags >> 2;
    std::size_t pos = 0;
    while (!refused && pos < body.size()) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      std::size_t n = std::min<std::size_t>(body.size() - pos, 1 + (seed >> 33) % 64);
      bool fed = sink->Feed(body.substr(pos, n)).ok();
      pos += n;
      if (!fed && sink->Refused()) {
        refused = true;
        if (FilesIn(SpoolDir()) != 0) BrokenWith("a file was spooled before the refusal");
      }
      if (!fed) break;
    }
    sink->Finish(req);
    if (!refused && req.form && req.form_error) BrokenWith("both a form and an error");
    if (refused && !req.form_error) BrokenWith("a refusal without its reason");
    if (refused && req.form && !req.form->files.empty()) BrokenWith("a refused body hands over files");
    if (asked.size() > 1) BrokenWith("admission asked more than once");
    if (!asked.empty()) {
      auto leading = LeadingTicket(body);
      if (!leading || *leading != asked.front()) BrokenWith("admission asked for another ticket", asked.front());
      if ((asked.front() != "own") != refused) BrokenWith("the admission's verdict was not followed", asked.front());
    }
    req.form.reset();
  }
  if (FilesIn(SpoolDir()) != 0) BrokenWith("spooled files outlive the request");
  return 0;
}
