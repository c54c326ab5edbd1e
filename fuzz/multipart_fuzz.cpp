// Fuzzes the multipart/form-data parser. The first 8 bytes of an input seed
// the chunking; the rest is the body, with the boundary "b0undary". Small
// limits make spooling, the part limit and the header limit reachable.
// Aborts when an invariant breaks:
//   - any chunking gives the same outcome (the same form or the same error)
//     as feeding the body whole;
//   - every file's size is the exact number of bytes that its reader gives,
//     and the form never holds more file bytes in memory than its budget;
//   - no temporary file outlives a failed parse or a destroyed form.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/multipart.hpp"

namespace {

using tovane::FormFile;
using tovane::MultipartForm;
using tovane::http::MultipartLimits;
using tovane::http::MultipartParser;

using tovane::fuzzing::BrokenWith;
using tovane::fuzzing::FilesIn;

const std::string& TempDir() {
  static const std::string dir = tovane::fuzzing::MakeTempDir("tovane-multipart-fuzz");
  return dir;
}

std::string Content(const FormFile& f) {
  auto reader = f.Open();
  if (!reader.ok()) BrokenWith("a parsed file can not be opened", reader.error().message);
  std::string out;
  char buf[257];
  while (true) {
    auto n = (*reader)(buf, sizeof buf);
    if (!n.ok()) BrokenWith("a parsed file can not be read", n.error().message);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Render(const MultipartForm& form, const MultipartLimits& limits) {
  std::string s;
  std::size_t in_memory = 0;
  for (const auto& [k, v] : form.values) s += "v:" + k + "=" + v + "\n";
  for (const auto& [field, files] : form.files) {
    if (files.empty()) BrokenWith("a file field without files", field);
    for (const auto& f : files) {
      if (f.field != field) BrokenWith("a file filed under another field", f.field + " vs " + field);
      std::string c = Content(f);
      if (static_cast<std::int64_t>(c.size()) != f.size) BrokenWith("size differs from content", f.field);
      if (f.temp_path.empty())
        in_memory += f.memory.size();
      else if (!f.memory.empty())
        BrokenWith("a spooled file also holds memory", f.field);
      s += "f:" + field + "|" + f.filename + "|" + f.content_type + "|" + c + "\n";
    }
  }
  if (in_memory > limits.memory_budget) BrokenWith("memory budget exceeded", std::to_string(in_memory));
  return s;
}

// The outcome of one parse: "ok\n" and the form, or "error: " and the text.
std::string Parse(std::string_view body, std::uint64_t seed, bool whole, const MultipartLimits& limits) {
  std::string outcome;
  {
    MultipartParser parser("b0undary", limits);
    bool failed = false;
    std::size_t pos = 0;
    while (pos < body.size() && !failed) {
      std::size_t n = body.size() - pos;
      if (!whole) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        n = std::min<std::size_t>(n, (seed >> 33) % 40);
      }
      auto st = parser.Feed(body.substr(pos, n));
      pos += n;
      if (!st.ok()) {
        outcome = "error: " + st.error().message;
        failed = true;
        if (FilesIn(TempDir()) != 0) BrokenWith("temporary files after a refused body");
      }
    }
    auto form = parser.Finish();
    if (!failed) {
      outcome = form.ok() ? "ok\n" + Render(**form, limits) : "error: " + form.error().message;
    } else if (form.ok()) {
      BrokenWith("Finish succeeded after a failed Feed");
    }
  }
  if (FilesIn(TempDir()) != 0) BrokenWith("temporary files outlive the form");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, 8);
  std::string_view body(reinterpret_cast<const char*>(data) + 8, size - 8);
  MultipartLimits limits{.memory_budget = 64, .max_parts = 16, .max_header_bytes = 256, .temp_dir = TempDir()};
  std::string whole = Parse(body, seed, true, limits);
  std::string chunked = Parse(body, seed, false, limits);
  if (whole != chunked) BrokenWith("chunking changed the outcome", "whole:\n" + whole + "\nchunked:\n" + chunked);
  return 0;
}
