// multipart/form-data parsing (see multipart.hpp).
#include "http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "http/utf8.hpp"

namespace tovane {

// ---------------------------------------------------------------------------
// Temporary files

struct SpoolFile {
  // Path to unlink on destruction; an empty path turns the removal off.
  std::string path;
  explicit SpoolFile(std::string p) : path(std::move(p)) {}
  ~SpoolFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Two copies would unlink the same path twice, and the second call could hit a file created
  // under that name in the meantime. FormFiles share one object through a shared_ptr instead.
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
};

}  // namespace tovane

namespace tovane::http {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Move-only owner of one descriptor, with -1 meaning none. Declaring the move operations
// suppresses copying, so a descriptor has one owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave -1 behind.
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands back the result of close() so that EndPart can report a failed write. The descriptor is
  // forgotten even on failure, because Linux releases it anyway and a retry could close one reused
  // elsewhere. Calling it again does nothing and returns 0.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// write() may take fewer bytes than offered, so the loop goes on with the rest: if 4 of 10 bytes
// are taken, the next call offers 6. A call interrupted by a signal is repeated.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tovane::Error(ErrorKind::kUnavailable, "can not write temporary file: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The configured directory wins, then a non-empty TMPDIR, then /tmp. Whether the directory exists
// shows only when the first file is spooled.
std::string TempDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  if (env && *env) return env;
  return "/tmp";
}

// ---------------------------------------------------------------------------
// Header values: "type/subtype; key=value; key="quoted value""

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Refuses controls, the space, DEL and bytes outside ASCII; the separators follow below.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Strips only blanks and tabs, not CR or LF. The result points into the caller's storage.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8 and
// US-ASCII are taken (the bytes are kept as they are).
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  // For UTF-8'en'a%20b the quotes are at 5 and 8, the language between them is ignored, and
  // decoding starts at 9, giving "a b".
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = tovane::text::AsciiLowerCopy(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return tovane::text::PercentDecode(v.substr(q2 + 1), tovane::text::Plus::kLiteral);
}

// Result of ParseMediaValue, which leaves at most one entry per parameter name.
struct MediaValue {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // Expects a lower-case name. Null means absent, which differs from a pointer to an empty value;
  // the pointer is good only while params stays unchanged.
  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// Parses a Content-Type or Content-Disposition value. Parameter values are
// tokens or quoted-strings (backslash escapes the next character); a
// "name*" parameter (RFC 2231) takes precedence over a plain "name".
Result<MediaValue> ParseMediaValue(std::string_view text) {
  MediaValue out;
  auto semi = text.find(';');
  std::string_view type = TrimSpace(text.substr(0, semi));
  if (type.empty()) return tovane::Error(ErrorKind::kInvalidArgument, "no media type");
  // The slash is let through for "multipart/form-data"; a disposition such as "form-data" has
  // none.
  for (char c : type)
    if (!IsTokenChar(c) && c != '/') return tovane::Error(ErrorKind::kInvalidArgument, "malformed media type");
  out.type = tovane::text::AsciiLowerCopy(type);
  // Kept apart until the whole text is read, so that "name*" wins whether it comes before or after
  // the plain "name".
  std::vector<std::pair<std::string, std::string>> extended;
  std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    if (text[i] == ';') {  // empty parameter
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    std::string name = tovane::text::AsciiLowerCopy(text.substr(start, i - start));
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (name.empty() || i >= text.size() || text[i] != '=')
      return tovane::Error(ErrorKind::kInvalidArgument, "malformed header parameter");
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // The escaped character is taken without a look at it, so \" adds a quote to the value
        // instead of closing it.
        if (c == '\\' && i < text.size()) c = text[i++];
        value.push_back(c);
      }
      if (!closed) return tovane::Error(ErrorKind::kInvalidArgument, "unterminated quoted string in header");
    } else {
      std::size_t vs = i;
      while (i < text.size() && IsTokenChar(text[i])) ++i;
      value = std::string(text.substr(vs, i - vs));
      // An unquoted value needs at least one character, while the quoted "" is accepted as an
      // empty value.
      if (value.empty()) return tovane::Error(ErrorKind::kInvalidArgument, "malformed header parameter");
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size()) {
      if (text[i] != ';') return tovane::Error(ErrorKind::kInvalidArgument, "malformed header parameter");
      ++i;
    }
    // An extended value that can't be decoded is dropped without an error, which leaves a plain
    // parameter of the same name in force. Unquoted ones get this far because ' and % and * count
    // as token characters.
    if (name.size() > 1 && name.back() == '*') {
      auto decoded = DecodeExtendedValue(value);
      if (decoded) extended.emplace_back(name.substr(0, name.size() - 1), std::move(*decoded));
      continue;
    }
    // A repeated plain name is an error rather than a silent choice between two values.
    for (const auto& [k, v] : out.params)
      if (k == name) return tovane::Error(ErrorKind::kInvalidArgument, "duplicate header parameter " + name);
    out.params.emplace_back(std::move(name), std::move(value));
  }
  // Replaces the plain value or adds a new entry. If one extended name occurs twice, the later
  // value stays.
  for (auto& [k, v] : extended) {
    auto it = std::find_if(out.params.begin(), out.params.end(), [&](const auto& p) { return p.first == k; });
    if (it != out.params.end())
      it->second = std::move(v);
    else
      out.params.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Takes 1 to 70 printable ASCII characters; blanks may stand inside but not at the end. With CR
// and LF excluded, the delimiter's only line break is the one the parser puts in front.
bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace

// A header that fails to parse gets the same error as one of another type. The boundary keeps its
// letter case, since only the type and the parameter names are lowered.
Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  auto media = ParseMediaValue(contentType);
  if (!media.ok() || media->type != "multipart/form-data")
    return tovane::Error(ErrorKind::kInvalidArgument, "request Content-Type isn't multipart/form-data");
  const std::string* b = media->Param("boundary");
  if (!b) return tovane::Error(ErrorKind::kInvalidArgument, "no multipart boundary param in Content-Type");
  if (!ValidBoundary(*b)) return tovane::Error(ErrorKind::kInvalidArgument, "malformed multipart boundary");
  return *b;
}

// ---------------------------------------------------------------------------
// The parser

namespace {

// Runs from kPreamble to kAfterDelimiter, then loops through kHeaders, kBody and back to
// kAfterDelimiter for each part until "--" leads to kEpilogue. kFailed can follow any phase and is
// final.
enum class Phase {
  kPreamble,        // looking for the first delimiter
  kAfterDelimiter,  // the delimiter was seen: "--" closes, else LWSP* CRLF
  kHeaders,         // collecting one part's header block
  kBody,            // passing one part's content
  kEpilogue,        // after the closing delimiter: everything is ignored
  kFailed,
};

// kSkip parts are read and counted like the others, but their content is dropped.
enum class PartKind { kSkip, kValue, kFile };

constexpr std::size_t kMaxPadding = 256;  // blanks allowed after a delimiter

}  // namespace

// Incremental parser: Feed appends to buf, and Process moves through the phases as far as the
// bytes allow, keeping only an undecided rest for the next call. StartPart, PartData and EndPart
// are called in that order for each part and fill the form. Their errors go through Fail, which
// ends the parse.
struct MultipartParser::State {
  std::string delimiter;  // CRLF "--" boundary
  MultipartLimits limits;
  FileGate gate;
  std::string dir;
  Phase phase = Phase::kPreamble;
  std::string buf;       // bytes not yet consumed
  // Counted from the start of the header block, not of buf, so it stays valid when Process erases
  // the consumed bytes before it.
  std::size_t scan = 0;  // kHeaders: where the terminator search resumes
  // Set once the parse has failed; later calls return this same error.
  std::optional<tovane::Error> failure;

  std::shared_ptr<MultipartForm> form = std::make_shared<MultipartForm>();
  std::size_t parts = 0;
  // Kept apart from value_bytes: files and values are each measured against the whole
  // memory_budget, not against a shared total.
  std::size_t memory_used = 0;  // file bytes held in memory by the form
  std::size_t value_bytes = 0;

  // The part being received.
  PartKind kind = PartKind::kSkip;
  std::string name;
  std::string value;
  FormFile file;
  FileDescriptor spool_fd;

  // After this the form is null, so StartPart and EndPart must not run again; the kFailed checks
  // in Feed and Finish see to that. The current file is reset too, because a half-received one
  // isn't in the form yet and holds its own temporary file.
  Status Fail(tovane::Error e) {
    phase = Phase::kFailed;
    failure = e;
    buf.clear();
    buf.shrink_to_fit();
    spool_fd.Close();
    file = FormFile{};
    form.reset();  // drops the FormFiles and with them every temporary file
    return e;
  }

  Status Feed(std::string_view chunk);
  Status Process();
  // Finds the next delimiter at or after `from`: its offset, or npos when
  // none is certain yet (`keep` then tells from where bytes must be kept).
  std::size_t FindDelimiter(std::size_t from, std::size_t& keep) const;
  Status StartPart(std::string_view header_block);
  Status PartData(std::string_view data);
  Status EndPart();
  Status SpoolCurrentFile();
};

// A match counts only if "--", a blank, a tab or CR follows. With boundary "ab", the text CRLF
// "--abc" is content, and so is CRLF "--ab-x". If the deciding byte hasn't arrived, `keep` is set
// to the match itself so that it is examined again with the next chunk.
std::size_t MultipartParser::State::FindDelimiter(std::size_t from, std::size_t& keep) const {
  std::string_view view(buf);
  std::size_t pos = from;
  while (true) {
    std::size_t at = view.find(delimiter, pos);
    if (at == std::string_view::npos) {
      // A delimiter may start in the last delimiter.size()-1 bytes.
      std::size_t tail = std::min(view.size() - std::min(view.size(), from), delimiter.size() - 1);
      // With a 6-byte delimiter and 100 bytes searched from 0, the last 5 may be the start of one,
      // so keep is 95 and the bytes before it can be released.
      keep = view.size() - tail;
      return std::string_view::npos;
    }
    std::size_t after = at + delimiter.size();
    if (after >= view.size()) {
      keep = at;  // need the next byte to decide
      return std::string_view::npos;
    }
    char c = view[after];
    if (c == '-') {
      if (after + 1 >= view.size()) {
        keep = at;
        return std::string_view::npos;
      }
      if (view[after + 1] == '-') return at;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      return at;
    }
    // The boundary is only a prefix of longer text: content, not a delimiter.
    pos = at + 1;
  }
}

// The chunk may end anywhere, even inside a delimiter or a header. Once the closing delimiter was
// seen, further bytes aren't even buffered.
Status MultipartParser::State::Feed(std::string_view chunk) {
  if (phase == Phase::kFailed) return *failure;
  if (phase == Phase::kEpilogue) return Ok();
  buf.append(chunk);
  return Process();
}

Status MultipartParser::State::Process() {
  // buf is cut only once, at `out`, so offsets and views into it hold while several phases run in
  // one call. A failure returns directly, as Fail has already emptied buf.
  std::size_t consumed = 0;
  auto consume_to = [&](std::size_t n) { consumed = n; };
  while (true) {
    switch (phase) {
      case Phase::kPreamble: {
        std::size_t keep = 0;
        std::size_t at = FindDelimiter(consumed, keep);
        if (at == std::string_view::npos) {
          consume_to(std::max(consumed, keep));
          goto out;
        }
        consume_to(at + delimiter.size());
        phase = Phase::kAfterDelimiter;
        break;
      }
      case Phase::kAfterDelimiter: {
        std::string_view rest = std::string_view(buf).substr(consumed);
        // Two bytes are the least that can tell "--" from CRLF.
        if (rest.size() < 2) goto out;
        if (rest[0] == '-' && rest[1] == '-') {
          phase = Phase::kEpilogue;
          consume_to(buf.size());
          goto out;
        }
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Checked before waiting for the CRLF; otherwise an endless run of blanks would keep buf
        // growing.
        if (i > kMaxPadding) return Fail(tovane::Error(ErrorKind::kInvalidArgument, "malformed delimiter line"));
        if (i + 2 > rest.size()) goto out;
        if (rest[i] != '\r' || rest[i + 1] != '\n')
          return Fail(tovane::Error(ErrorKind::kInvalidArgument, "malformed delimiter line"));
        consume_to(consumed + i + 2);
        // Counts each opened part, skipped ones included, but not the closing delimiter. With
        // max_parts 2 the third part fails before its headers are read.
        if (++parts > limits.max_parts) return Fail(tovane::Error(ErrorKind::kInvalidArgument, "too many parts"));
        phase = Phase::kHeaders;
        scan = 0;
        break;
      }
      case Phase::kHeaders: {
        std::string_view rest = std::string_view(buf).substr(consumed);
        // An empty block is a bare CRLF; otherwise it ends with CRLF CRLF.
        std::size_t end = std::string_view::npos, skip = 0;
        // The line break just consumed already ended the delimiter line, so CRLF here means a part
        // without headers. StartPart then gets an empty block and the part is skipped.
        if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
          end = 0;
          skip = 2;
        } else {
          // Up to three bytes of the terminator may have come with the last chunk: after a scan of
          // 10 bytes the search resumes at 7.
          std::size_t from = scan > 3 ? scan - 3 : 0;
          std::size_t at = rest.find("\r\n\r\n", from);
          if (at != std::string_view::npos) {
            // For "A: b" CRLF CRLF, at is 4, end is 6 and skip is 8.
            end = at + 2;  // the block keeps its last line break
            skip = at + 4;
          }
        }
        if (end == std::string_view::npos) {
          // Bounds buf while the terminator is missing. A block of allowed size needs only
          // max_header_bytes + 2 bytes with its terminator, so none is refused here by mistake.
          if (rest.size() > limits.max_header_bytes + 4)
            return Fail(tovane::Error(ErrorKind::kInvalidArgument, "part header too large"));
          scan = rest.size();
          goto out;
        }
        if (end > limits.max_header_bytes)
          return Fail(tovane::Error(ErrorKind::kInvalidArgument, "part header too large"));
        if (Status st = StartPart(rest.substr(0, end)); !st.ok()) return Fail(st.error());
        consume_to(consumed + skip);
        phase = Phase::kBody;
        break;
      }
      case Phase::kBody: {
        std::size_t keep = 0;
        std::size_t at = FindDelimiter(consumed, keep);
        // Without a delimiter, the bytes before `keep` are surely content and can go out now; the
        // rest waits. With one, content stops before its CRLF, so "abc" CRLF "--ab" yields "abc".
        std::size_t data_end = at == std::string_view::npos ? std::max(consumed, keep) : at;
        if (data_end > consumed) {
          if (Status st = PartData(std::string_view(buf).substr(consumed, data_end - consumed)); !st.ok())
            return Fail(st.error());
          consume_to(data_end);
        }
        if (at == std::string_view::npos) goto out;
        // The part is stored as soon as its delimiter is found, before the delimiter line itself
        // is checked. A malformed line still discards the whole form through Fail.
        if (Status st = EndPart(); !st.ok()) return Fail(st.error());
        consume_to(at + delimiter.size());
        phase = Phase::kAfterDelimiter;
        break;
      }
      case Phase::kEpilogue:
        consume_to(buf.size());
        goto out;
      case Phase::kFailed:
        return *failure;
    }
  }
out:
  buf.erase(0, consumed);
  return Ok();
}

// Unfolds the lines, picks out the two headers in use and decides the part's kind. A malformed
// line fails the whole form, even in a part that would be skipped.
Status MultipartParser::State::StartPart(std::string_view block) {
  std::optional<std::string> disposition, content_type;
  // Lines end with CRLF; a line starting with a blank continues the previous.
  std::vector<std::string> lines;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(std::min(block.size(), eol + 2));
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // The first line has nothing to continue. Later ones are joined with a single blank,
      // whatever their indentation was.
      if (lines.empty()) return tovane::Error(ErrorKind::kInvalidArgument, "malformed part header");
      lines.back().push_back(' ');
      lines.back().append(TrimSpace(line));
      continue;
    }
    lines.emplace_back(line);
  }
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      return tovane::Error(ErrorKind::kInvalidArgument, "malformed part header");
    std::string_view key(line.data(), colon);
    for (char c : key)
      if (!IsTokenChar(c)) return tovane::Error(ErrorKind::kInvalidArgument, "malformed part header");
    std::string field_value(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (Headers::Same(key, "Content-Disposition")) {
      // The first occurrence counts; repeated headers are ignored.
      if (!disposition) disposition = std::move(field_value);
    } else if (Headers::Same(key, "Content-Type")) {
      if (!content_type) content_type = std::move(field_value);
    }
  }

  // Reset before the early returns below, so a part that isn't a usable form field stays kSkip and
  // carries nothing over from the one before.
  kind = PartKind::kSkip;
  name.clear();
  value.clear();
  file = FormFile{};
  if (!disposition) return Ok();  // not a form field: ignored
  auto media = ParseMediaValue(*disposition);
  if (!media.ok())
    return tovane::Error(ErrorKind::kInvalidArgument, "malformed Content-Disposition: " + media.error().message);
  if (media->type != "form-data") return Ok();
  const std::string* n = media->Param("name");
  if (!n || n->empty()) return Ok();
  name = ValidUtf8(*n);
  const std::string* fn = media->Param("filename");
  // An empty filename, which browsers send for a file input left blank, makes the part a plain
  // value.
  if (fn && !fn->empty()) {
    if (gate) {
      // Runs before any of the file's content is stored and sees only the parts completed so far,
      // so fields the gate depends on must precede the file. Its error ends the parse.
      if (Status st = gate(*form, name); !st.ok()) return st;
    }
    kind = PartKind::kFile;
    file.field = name;
    // Only the last path component of a client's file name is kept.
    auto slash = fn->find_last_of("/\\");
    // "a/b.txt" becomes "b.txt"; a name ending in a slash becomes empty, but the part is still a
    // file.
    file.filename =
        ValidUtf8(slash == std::string::npos ? std::string_view(*fn) : std::string_view(*fn).substr(slash + 1));
    file.content_type = ValidUtf8(content_type.value_or(""));
  } else {
    kind = PartKind::kValue;
  }
  return Ok();
}

// Moves the current file from memory to disk; PartData then writes the rest straight to the
// descriptor.
Status MultipartParser::State::SpoolCurrentFile() {
  std::string path = dir + "/tovane-upload-XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0)
    return tovane::Error(ErrorKind::kUnavailable, "can not create temporary file in " + dir + ": " + ErrnoText(errno));
  spool_fd = FileDescriptor(fd);
  // The owner is set before anything is written, so a failed write still gets the file removed
  // when Fail resets `file`. mkostemp has put the real name into path by now.
  file.spool = std::make_shared<SpoolFile>(path);
  file.temp_path = path;
  if (Status st = WriteAll(fd, file.memory); !st.ok()) return st;
  // Must come before the swap, which empties the string. The swap releases the buffer itself,
  // where clear() could keep its capacity.
  memory_used -= file.memory.size();
  std::string().swap(file.memory);
  return Ok();
}

Status MultipartParser::State::PartData(std::string_view data) {
  switch (kind) {
    case PartKind::kSkip:
      return Ok();
    case PartKind::kValue:
      value_bytes += data.size();
      // The sum runs over all value parts of the form. Values are never moved to disk, so going
      // over the budget is an error.
      if (value_bytes > limits.memory_budget)
        return tovane::Error(ErrorKind::kInvalidArgument, "value fields too large");
      value.append(data);
      return Ok();
    case PartKind::kFile:
      file.size += static_cast<std::int64_t>(data.size());
      // Suppose the budget is 100 and 80 is used, 30 of it by this file. A chunk of 40 would make
      // 120, so the 30 bytes go to disk, memory_used drops to 50 and the chunk is written after
      // them. Files completed earlier stay in memory, and a spooled file never returns to it.
      if (!spool_fd.valid() && memory_used + data.size() > limits.memory_budget) {
        if (Status st = SpoolCurrentFile(); !st.ok()) return st;
      }
      if (spool_fd.valid()) return WriteAll(spool_fd.get(), data);
      file.memory.append(data);
      memory_used += data.size();
      return Ok();
  }
  return Ok();
}

Status MultipartParser::State::EndPart() {
  switch (kind) {
    case PartKind::kSkip:
      break;
    case PartKind::kValue:
      // Repeated names are all kept, in the order of the body.
      form->values.emplace_back(std::move(name), std::move(value));
      break;
    case PartKind::kFile: {
      // Some file systems report a failed write only at close, so the result matters. Closing also
      // makes spool_fd invalid, which lets the next file start in memory.
      if (spool_fd.valid() && spool_fd.Close() != 0)
        return tovane::Error(ErrorKind::kUnavailable, "can not write temporary file: " + ErrnoText(errno));
      // Files of one field form one group in order of arrival, and the groups stand in the order
      // their fields first appeared.
      auto it = std::find_if(form->files.begin(), form->files.end(),
                             [&](const auto& group) { return group.first == file.field; });
      if (it == form->files.end()) {
        form->files.emplace_back(file.field, std::vector<FormFile>{});
        it = std::prev(form->files.end());
      }
      it->second.push_back(std::move(file));
      break;
    }
  }
  // The strings and the file may have been moved from, which leaves their content unspecified, so
  // they are cleared for the next part.
  kind = PartKind::kSkip;
  name.clear();
  value.clear();
  file = FormFile{};
  return Ok();
}

// A bad boundary doesn't throw: the parser starts out failed, and the first Feed or Finish returns
// the error.
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, FileGate gate)
    : s_(std::make_unique<State>()) {
  s_->delimiter = "\r\n--" + boundary;
  s_->limits = std::move(limits);
  s_->gate = std::move(gate);
  s_->dir = TempDir(s_->limits.temp_dir);
  // The first delimiter may open the body without a preceding line break.
  s_->buf = "\r\n";
  if (!ValidBoundary(boundary))
    (void)s_->Fail(tovane::Error(ErrorKind::kInvalidArgument, "malformed multipart boundary"));
}

// Defined here because unique_ptr needs the complete State to delete it.
MultipartParser::~MultipartParser() = default;

Status MultipartParser::Feed(std::string_view chunk) { return s_->Feed(chunk); }

Result<std::shared_ptr<MultipartForm>> MultipartParser::Finish() {
  if (s_->phase == Phase::kFailed) return *s_->failure;
  // The closing "--" is enough to get here; a line break after it isn't required.
  if (s_->phase != Phase::kEpilogue) {
    Status st = s_->Fail(tovane::Error(ErrorKind::kInvalidArgument, "unexpected end of body: no closing boundary"));
    return st.error();
  }
  // Taken out before Fail, which would otherwise drop the form and its temporary files. From then
  // on the caller holds them, and another Feed or Finish returns the error set below.
  auto form = std::move(s_->form);
  (void)s_->Fail(tovane::Error(ErrorKind::kInvalidArgument, "the form was already taken"));
  return form;
}

// For a body already in memory, fed as a single chunk. On an error the parser has dropped the
// form, so no temporary files are left to the caller.
Result<std::shared_ptr<MultipartForm>> ParseMultipart(std::string_view body, std::string boundary,
                                                      MultipartLimits limits) {
  MultipartParser parser(std::move(boundary), std::move(limits));
  if (Status st = parser.Feed(body); !st.ok()) return st.error();
  return parser.Finish();
}

}  // namespace tovane::http
