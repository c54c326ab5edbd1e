// The multipart/form-data parser: forms of every shape, any chunking of the
// body, the limits, spooling beyond the memory budget and the removal of the
// temporary files.
#include "http/multipart.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using tovane::FormFile;
using tovane::MultipartForm;
using tovane::http::BoundaryFromContentType;
using tovane::http::MultipartLimits;
using tovane::http::MultipartParser;
using tovane::http::ParseMultipart;

namespace {

// The value itself starts with four dashes, so a delimiter line in a body built here starts with
// six. Cases that use a prefix of it, such as its first 5 characters "----t", rely on that to look
// like the start of a delimiter.
constexpr const char* kBoundary = "----tovaneBoundary7MA4YWxk";

// One part as it is to be written into a body, not as the parser reports it. The disposition goes
// in word for word, so a case can also describe a broken header or one with escapes.
struct Part {
  std::string disposition;  // the whole Content-Disposition value ("" = no header)
  std::string content;
  std::string content_type;  // "" = no header
};

// The name is put between the quotes without escaping. A name that contains a quote or a backslash
// needs a hand-written disposition, as the case with the client path has.
Part Value(const std::string& name, const std::string& v) { return {"form-data; name=\"" + name + "\"", v, ""}; }
Part File(const std::string& name, const std::string& filename, const std::string& content,
          const std::string& type = "application/octet-stream") {
  return {"form-data; name=\"" + name + "\"; filename=\"" + filename + "\"", content, type};
}

// Joins the parts into a request body. With close set to false the text ends after the line break
// behind the last content, which is how a client that stopped early would leave it.
std::string Body(const std::vector<Part>& parts, const std::string& boundary = kBoundary, bool close = true) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\n";
    // An empty value drops the header line altogether instead of writing an empty one. With both
    // headers empty, the delimiter line is followed directly by the blank line that ends the
    // header block.
    if (!p.disposition.empty()) b += "Content-Disposition: " + p.disposition + "\r\n";
    if (!p.content_type.empty()) b += "Content-Type: " + p.content_type + "\r\n";
    // The first line break ends the header block. The one after the content belongs to the next
    // delimiter, so the parser must not count it: content "1" is reported as one byte, not three.
    b += "\r\n" + p.content + "\r\n";
  }
  if (close) b += "--" + boundary + "--\r\n";
  return b;
}

// Reads through the reader the form hands out, in small steps by default so that most contents
// take several calls. Failures come back as text, so they show up in the comparison of the caller
// instead of needing a check there. The step must be above zero.
std::string ReadAll(const FormFile& f, std::size_t step = 3) {
  auto reader = f.Open();
  if (!reader.ok()) return "<open failed: " + reader.error().message + ">";
  std::string out;
  char buf[64];
  while (true) {
    // The step is capped at the buffer size, so a caller may pass a large step without overrunning
    // buf.
    auto n = (*reader)(buf, std::min(step, sizeof buf));
    if (!n.ok()) return "<read failed: " + n.error().message + ">";
    // A count of zero is the end of the content; a failed read has already returned above.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A text rendering of a form that shows everything the handlers rely on.
std::string Render(const MultipartForm& form) {
  // Values are written before files, so the text doesn't show how the two were interleaved in the
  // body. The order within the values and within the files of one field does show.
  std::ostringstream s;
  for (const auto& [k, v] : form.values) s << "value[" << k << "]=" << v << ";";
  for (const auto& [field, files] : form.files) {
    s << "field[" << field << "]:";
    for (const auto& f : files) {
      // Each file is read here and again on the next line for the size check. That also requires
      // that a second Open starts from the beginning of the content again.
      s << "{" << f.field << "|" << f.filename << "|" << f.content_type << "|" << f.size << "|" << ReadAll(f) << "}";
      if (static_cast<std::int64_t>(ReadAll(f).size()) != f.size) s << "<size mismatch>";
    }
    s << ";";
  }
  return s.str();
}

// Turns a form or a refusal into one string, so a table row needs a single expected text for
// either outcome. The limits stay at their defaults unless the caller gives some.
std::string ParseToText(const std::string& body, MultipartLimits limits = {}) {
  auto form = ParseMultipart(body, kBoundary, std::move(limits));
  if (!form.ok()) return "error: " + form.error().message;
  // The first star takes the shared pointer out of the result, the second the form out of the
  // pointer.
  return Render(**form);
}

TEST(MultipartParse, FormsOfEveryShape) {
  struct Case {
    std::string label;
    std::string body;
    std::string want;
  };
  const std::string B = kBoundary;
  // In the row with near-delimiters the content holds the boundary followed by "X", by "-y" and by
  // "z", and a 5-character prefix of it. None ends the part: the content is 1 + 31 + 32 + 9 + 31 =
  // 104 bytes and must come back whole. A blank after the opening boundary is different: it makes
  // the line a delimiter, so padding passes but " x" is refused.
  const Case cases[] = {
      {"value fields only", Body({Value("ticket", "T1"), Value("note", "hello")}),
       "value[ticket]=T1;value[note]=hello;"},
      {"two files in two fields",
       Body({Value("ticket", "T1"), File("a.png", "x.png", "PNG"), File("b.txt", "y", "txt")}),
       "value[ticket]=T1;field[a.png]:{a.png|x.png|application/octet-stream|3|PNG};"
       "field[b.txt]:{b.txt|y|application/octet-stream|3|txt};"},
      {"a field carrying two files keeps both in order",
       Body({File("f", "1", "first"), File("g", "2", "other"), File("f", "3", "second")}),
       "field[f]:{f|1|application/octet-stream|5|first}{f|3|application/octet-stream|6|second};"
       "field[g]:{g|2|application/octet-stream|5|other};"},
      {"quoted names with escapes and a client path",
       Body({{R"(form-data; name="a \"quoted\" name"; filename="C:\\dir\\shot.png")", "q", "image/png"},
             {R"(form-data; name=plain)", "token name", ""}}),
       "value[plain]=token name;field[a \"quoted\" name]:{a \"quoted\" name|shot.png|image/png|1|q};"},
      {"extended parameters take precedence",
       Body({{"form-data; name=\"x\"; name*=UTF-8''%D1%84.png; filename=\"f\"", "ru", ""}}),
       "field[\xD1\x84.png]:{\xD1\x84.png|f||2|ru};"},
      {"header names in any case, blanks around values",
       "--" + B + "\r\ncOnTeNt-DiSpOsItIoN:   form-data ;  name = \"v\"  \r\n\r\nok\r\n--" + B + "--", "value[v]=ok;"},
      {"folded header line",
       "--" + B + "\r\nContent-Disposition: form-data;\r\n name=\"v\"\r\n\r\nfold\r\n--" + B + "--", "value[v]=fold;"},
      {"empty file and empty value", Body({File("e.bin", "e", ""), Value("v", "")}),
       "value[v]=;field[e.bin]:{e.bin|e|application/octet-stream|0|};"},
      {"empty filename counts as a value", Body({{"form-data; name=\"nofile\"; filename=\"\"", "data", "text/plain"}}),
       "value[nofile]=data;"},
      {"parts without a usable name are skipped",
       Body({{"", "no disposition", ""},
             {"attachment; name=\"x\"", "not form-data", ""},
             {"form-data; filename=\"nameless\"", "no name", ""},
             Value("kept", "1")}),
       "value[kept]=1;"},
      {"preamble, padding after delimiters and epilogue are ignored",
       "preamble text\r\n--" + B + " \t\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nbody\r\n--" + B +
           "--\r\nepilogue --" + B + "\r\n",
       "value[v]=body;"},
      {"content that looks like a delimiter but is longer stays content",
       Body({File("f", "f", "a\r\n--" + B + "X\r\n--" + B + "-y\r\n--" + B.substr(0, 5) + "\r\n--" + B + "z")}),
       "field[f]:{f|f|application/octet-stream|" +
           std::to_string(("a\r\n--" + B + "X\r\n--" + B + "-y\r\n--" + B.substr(0, 5) + "\r\n--" + B + "z").size()) +
           "|a\r\n--" + B + "X\r\n--" + B + "-y\r\n--" + B.substr(0, 5) + "\r\n--" + B + "z};"},
      {"CR and LF inside content", Body({Value("v", "\r\n\r\n--\r")}), "value[v]=\r\n\r\n--\r;"},
      {"closing delimiter without a final line break",
       Body({Value("v", "1")}).substr(0, Body({Value("v", "1")}).size() - 2), "value[v]=1;"},
      {"no parts at all", "--" + B + "--\r\n", ""},
      // Refusals.
      {"empty body", "", "error: unexpected end of body: no closing boundary"},
      {"no delimiter anywhere", "just some text", "error: unexpected end of body: no closing boundary"},
      {"missing closing delimiter", Body({Value("v", "1")}, B, false),
       "error: unexpected end of body: no closing boundary"},
      {"body cut inside a part", Body({File("f", "f", "0123456789")}).substr(0, 80),
       "error: unexpected end of body: no closing boundary"},
      {"body cut inside the header block", "--" + B + "\r\nContent-Disposition: form-data; na",
       "error: unexpected end of body: no closing boundary"},
      {"header line without a colon", "--" + B + "\r\nContent-Disposition form-data\r\n\r\nx\r\n--" + B + "--",
       "error: malformed part header"},
      {"unterminated quoted name", Body({{"form-data; name=\"open", "x", ""}}),
       "error: malformed Content-Disposition: unterminated quoted string in header"},
      {"garbage after a delimiter", "--" + B + " x\r\n\r\nx\r\n--" + B + "--", "error: malformed delimiter line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace above
    // names the row.
    EXPECT_EQ(ParseToText(c.body), c.want);
  }
}

// Every way of cutting a small form into two or three chunks, and one byte
// at a time, parses to the same form as the whole body.
TEST(MultipartParse, AnyChunkingGivesTheSameForm) {
  // The contents are picked to keep the parser in doubt at a cut: one file ends with two dashes
  // and 9 characters of the boundary, another ends with a line break just before the real
  // delimiter, and the last is empty. Two files share a field, so their order is covered as well.
  const std::string body = Body({Value("ticket", "T-42"),
                                 File("a.png", "a.png", "\x89PNG\r\n\x1a\n--" + std::string(kBoundary).substr(0, 9)),
                                 File("a.png", "again", "second\r\n"), File("b.txt", "b", "")});
  const std::string want = ParseToText(body);
  // Without these two checks a body that is refused as a whole would make the loops below compare
  // one error text with the same error text and pass.
  ASSERT_EQ(want.find("error"), std::string::npos) << want;
  ASSERT_NE(want.find("value[ticket]=T-42;"), std::string::npos) << want;

  // Uses a new parser for each list of chunks, since a parser carries its state from one Feed to
  // the next. The first refused chunk ends the attempt.
  auto parse_chunks = [&](const std::vector<std::string_view>& chunks) {
    MultipartParser p(kBoundary);
    for (auto c : chunks)
      if (auto st = p.Feed(c); !st.ok()) return "error: " + st.error().message;
    auto form = p.Finish();
    return form.ok() ? Render(**form) : "error: " + form.error().message;
  };
  std::string_view all(body);
  // The index runs up to and including the size, so the first or the second chunk is empty at the
  // two ends. Feeding an empty chunk must therefore change nothing.
  for (std::size_t i = 0; i <= all.size(); ++i) {
    ASSERT_EQ(parse_chunks({all.substr(0, i), all.substr(i)}), want) << "split at " << i;
  }
  for (std::size_t i = 0; i <= all.size(); i += 3) {
    // The steps of 3 and 2 keep the quadratic number of parses small. Starting j at i includes an
    // empty middle chunk.
    for (std::size_t j = i; j <= all.size(); j += 2) {
      ASSERT_EQ(parse_chunks({all.substr(0, i), all.substr(i, j - i), all.substr(j)}), want)
          << "split at " << i << " and " << j;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(parse_chunks(bytes), want);
  // A truncated body fails at every cut, however it is chunked.
  for (std::size_t cut = 0; cut + 2 < all.size(); cut += 5) {
    MultipartParser p(kBoundary);
    // Pieces of 7 bytes, the last one shorter: a cut at 10 feeds 7 and then 3. Each Feed must
    // succeed, because a truncated body can't be told from an unfinished one until Finish. The
    // cuts stop short of the last two bytes, as a body that lacks just its final line break is
    // complete.
    for (std::size_t i = 0; i < cut; i += 7) ASSERT_TRUE(p.Feed(all.substr(i, std::min<std::size_t>(7, cut - i))).ok());
    EXPECT_FALSE(p.Finish().ok()) << "cut at " << cut;
  }
}

TEST(MultipartParse, PartAndHeaderLimits) {
  auto parts = [](int n) {
    std::vector<Part> out;
    for (int i = 0; i < n; ++i) out.push_back(Value("v" + std::to_string(i), "x"));
    return out;
  };
  struct Case {
    std::string label;
    std::string body;
    MultipartLimits limits;
    bool ok;
    std::string error;
  };
  const std::string long_name(200, 'n');
  // The 41 bytes taken off are the 21 of the header name with colon and blank, the 17 up to and
  // including the opening quote, the closing quote and the line break. That leaves 59 letters for
  // a line of exactly 100 bytes.
  const std::string header_of_100 = "form-data; name=\"" + std::string(100 - 41, 'h') + "\"";
  ASSERT_EQ(("Content-Disposition: " + header_of_100 + "\r\n").size(), 100u);
  // The rows come in pairs around a limit where they can: 1000 and 1001 parts, 100 and 101 header
  // bytes. The blank line after the headers isn't counted, or the row at the limit would fail.
  // Values of 600 and 500 bytes pass the 1000 of the budget together and are refused, since values
  // aren't spooled as files are.
  const Case cases[] = {
      {"1000 parts pass the default limit", Body(parts(1000)), {}, true, ""},
      {"1001 parts are too many", Body(parts(1001)), {}, false, "too many parts"},
      {"skipped parts count too",
       Body(std::vector<Part>(4, Part{"", "x", ""})),
       {.max_parts = 3},
       false,
       "too many parts"},
      {"a header block at the limit passes", Body({{header_of_100, "x", ""}}), {.max_header_bytes = 100}, true, ""},
      {"one byte more is too large",
       Body({{header_of_100 + " ", "x", ""}}),
       {.max_header_bytes = 100},
       false,
       "part header too large"},
      {"an endless header block is refused before its end",
       "--" + std::string(kBoundary) + "\r\nX-Filler: " + std::string(20000, 'a'),
       {},
       false,
       "part header too large"},
      {"value fields beyond the memory budget",
       Body({Value("a", std::string(600, 'a')), Value("b", std::string(500, 'b'))}),
       {.memory_budget = 1000},
       false,
       "value fields too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartParser p(kBoundary, c.limits);
    auto st = p.Feed(c.body);
    // Finish is called even when Feed has failed. It must then report the same error as the
    // refusal, which the message check below compares.
    auto form = p.Finish();
    EXPECT_EQ(form.ok(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(form.ok());
      EXPECT_EQ(form.error().message, c.error);
      // A failed Feed keeps failing with the same error.
      if (!st.ok()) EXPECT_EQ(p.Feed("more").error().message, c.error);
    }
  }
}

// Gives each test a temporary folder of its own, so a count of its entries is a count of what the
// parser has left there.
class MultipartSpoolTest : public ::testing::Test {
 protected:
  // Walks the folder anew on each call, so the result is the state at that moment. It counts every
  // entry, of whatever name.
  std::size_t FilesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  MultipartLimits Limits(std::size_t budget) const { return {.memory_budget = budget, .temp_dir = dir_.string()}; }
  tovane::testing_support::TempDir folder_{"tovane-multipart"};
  // Initialised from folder_, so it has to stay declared after it: members are made in the order
  // of their declaration.
  fs::path dir_ = folder_.path();
};

TEST_F(MultipartSpoolTest, FilesBeyondTheBudgetGoToPrivateTemporaryFilesThatTheFormRemoves) {
  std::mt19937 rng(7);
  // The generator starts from a fixed seed, so the contents are the same on each run. Random bytes
  // include zeros and line breaks, which a spooled file must keep unchanged.
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::string a = random(600), b = random(600), c = random(300), d = random(5000);
  const std::string body = Body({File("a", "a", a), File("b", "b", b), File("c", "c", c), File("d", "d", d)});
  std::shared_ptr<MultipartForm> form;
  {
    // The parser lives in an inner block and is gone before the checks start. The files must
    // therefore belong to the form, which the shared pointer outside the block keeps alive.
    MultipartParser p(kBoundary, Limits(1000));
    // Chunks of 97 bytes are smaller than any of the four contents, so each file is collected over
    // several calls and may go over the budget in the middle.
    for (std::size_t i = 0; i < body.size(); i += 97) ASSERT_TRUE(p.Feed(std::string_view(body).substr(i, 97)).ok());
    auto r = p.Finish();
    ASSERT_TRUE(r.ok()) << r.error().message;
    form = *r;
  }
  ASSERT_EQ(form->files.size(), 4u);
  struct Want {
    const std::string* content;
    bool spooled;
  };
  // a fits (600); b would make 1200 > 1000 and is spooled; c fits beside a
  // (900); d does not.
  const Want want[] = {{&a, false}, {&b, true}, {&c, false}, {&d, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const FormFile& f = form->files[i].second.at(0);
    EXPECT_EQ(f.size, static_cast<std::int64_t>(want[i].content->size()));
    EXPECT_EQ(ReadAll(f, 64), *want[i].content);
    EXPECT_EQ(!f.temp_path.empty(), want[i].spooled);
    if (want[i].spooled) {
      // Once a file is spooled none of it may stay in memory, otherwise the part read before the
      // budget ran out would be held twice.
      EXPECT_TRUE(f.memory.empty());
      EXPECT_EQ(fs::path(f.temp_path).parent_path(), dir_);
      struct stat st {};
      ASSERT_EQ(::stat(f.temp_path.c_str(), &st), 0);
      // The mask keeps the permission bits. 0600 lets the owner read and write and gives other
      // users nothing.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(static_cast<std::int64_t>(st.st_size), f.size);
    }
  }
  // One each for b and d; a and c are held in memory.
  EXPECT_EQ(FilesInDir(), 2u);
  // A reader opened before the form goes keeps working: the content is
  // removed by name only.
  auto reader = form->files[3].second[0].Open();
  ASSERT_TRUE(reader.ok());
  // Drops the last reference to the form, which removes both files while the reader is still open.
  // On POSIX systems an unlinked file stays readable through a descriptor that was opened before.
  form.reset();
  EXPECT_EQ(FilesInDir(), 0u);
  std::string rest(d.size(), '\0');
  std::size_t got = 0;
  while (true) {
    // The room offered shrinks as the text fills. After 5000 bytes it is zero, so the last call
    // asks for nothing, gets nothing and ends the loop.
    auto n = (*reader)(rest.data() + got, rest.size() - got);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(rest.substr(0, got), d);
}

TEST_F(MultipartSpoolTest, FailedOrAbandonedParsesLeaveNoTemporaryFile) {
  const std::string big(4000, 'z');
  const std::string body = Body({File("a", "a", big), File("b", "b", big)});
  struct Case {
    std::string label;
    std::string fed;
    bool finish;
  };
  // The last row takes off the 32 bytes of the closing line (two dashes, the boundary, two dashes
  // and a line break) and appends a third part with no headers. The second row is fed without
  // Finish, so there the clean-up rests on the destructor of the parser.
  const Case cases[] = {
      {"truncated body", body.substr(0, body.size() - 10), true},
      {"parser destroyed mid-file", body.substr(0, body.size() / 2 + 100), false},
      {"too many parts after spooling",
       body.substr(0, body.size() - 2 - std::string(kBoundary).size() - 4) + "\r\n--" + kBoundary + "\r\n\r\nx" +
           "\r\n--" + kBoundary + "--",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      MultipartLimits limits = Limits(1000);
      // Two parts are just enough for the files of the shared body, so the limit is passed only in
      // the row that adds a third.
      limits.max_parts = 2;
      MultipartParser p(kBoundary, limits);
      // Which branch applies depends on when the failure shows: a truncated body feeds without
      // error and still has its files, while one part too many is refused by Feed, which must have
      // removed them by the time it returns.
      if (p.Feed(c.fed).ok())
        EXPECT_GE(FilesInDir(), 1u);  // something was spooled
      else
        EXPECT_EQ(FilesInDir(), 0u);  // removed as soon as the body was refused
      if (c.finish) {
        auto r = p.Finish();
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(FilesInDir(), 0u);
      }
    }
    EXPECT_EQ(FilesInDir(), 0u);
  }
}

TEST_F(MultipartSpoolTest, TemporaryFolderThatCannotBeWrittenIsAnError) {
  // The subfolder is never created, and 50 bytes against a budget of 10 force the parser to spool,
  // so it has to try to make a file there.
  MultipartLimits limits{.memory_budget = 10, .temp_dir = (dir_ / "missing").string()};
  auto r = ParseMultipart(Body({File("a", "a", std::string(50, 'a'))}), kBoundary, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("can not create temporary file"), std::string::npos) << r.error().message;
}

// The gate sees the value fields that came before a file part and stops the
// parse before any byte of that file is kept, in memory or on disk.
TEST_F(MultipartSpoolTest, AFileGateStopsTheParseBeforeTheFileIsKept) {
  std::vector<std::string> asked;
  // Notes each call as field@ticket, with "-" when no ticket value has been read yet. The list
  // then shows both how often the gate was asked and what it could see at that time.
  auto gate = [&](const MultipartForm& so_far, std::string_view field) -> tovane::Status {
    asked.push_back(std::string(field) + "@" + so_far.FirstValue("ticket").value_or("-"));
    if (so_far.FirstValue("ticket") == "foreign") return tovane::Error(tovane::ErrorKind::kForbidden, "refused");
    return tovane::Ok();
  };
  const std::string big(4096, 'z');
  for (const std::string ticket : {"own", "foreign"}) {
    asked.clear();
    MultipartParser parser(kBoundary, Limits(16), gate);  // a tiny budget: every file would be spooled
    std::string body = Body({Value("ticket", ticket), File("a", "a.bin", big), File("b", "b.bin", big)});
    tovane::Status st = tovane::Ok();
    // The loop ends at the first refusal. The ticket and the headers of file a lie within the
    // first 512 bytes, so for the foreign ticket the first Feed already fails.
    for (std::size_t i = 0; i < body.size() && st.ok(); i += 512) {
      st = parser.Feed(std::string_view(body).substr(i, 512));
      if (ticket == "foreign") EXPECT_EQ(FilesInDir(), 0u) << "spooled before the gate said no";
    }
    if (ticket == "own") {
      ASSERT_TRUE(st.ok());
      // The form ends with this block and the parser with the loop pass, so the files of the own
      // ticket are gone before the foreign one is tried and its folder counts start at zero.
      auto form = parser.Finish();
      ASSERT_TRUE(form.ok());
      EXPECT_EQ((*form)->files.size(), 2u);
      EXPECT_EQ(asked, (std::vector<std::string>{"a@own", "b@own"}));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, "refused");
      // The list has no entry for b: after a refusal the gate isn't asked about later files.
      EXPECT_EQ(asked, (std::vector<std::string>{"a@foreign"}));
      EXPECT_EQ(FilesInDir(), 0u);
    }
  }
}

// Names are where client bytes enter the text of messages: each ill-formed
// sequence becomes one U+FFFD, well-formed text (up to four-byte forms) stays.
TEST(MultipartParse, NamesAreMadeValidUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A sequence cut short is replaced as one unit: E2 82 gives one mark. Where the second byte
  // can't follow the first, as with C0 AF or ED A0 80, the bytes are replaced one by one. The last
  // input is split into two literals because an "a" straight after \x82 would be read as another
  // hex digit.
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"cut\xE2\x82", "cut" + r},           // a sequence that ends early: one replacement
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82"
       "a\x80",
       r + "a" + r},
  };
  for (const auto& c : cases) {
    // The same bytes serve as value name, field name and file name, so one parse covers the three
    // places. The "dir/" in front of the file name must be cut off again.
    auto form = ParseMultipart(Body({Value(c.in, "v"), File(c.in, "dir/" + c.in, "x")}), kBoundary);
    ASSERT_TRUE(form.ok()) << c.in;
    EXPECT_EQ((*form)->values.at(0).first, c.out) << c.in;
    ASSERT_EQ((*form)->files.size(), 1u) << c.in;
    EXPECT_EQ((*form)->files[0].first, c.out) << c.in;
    EXPECT_EQ((*form)->files[0].second.at(0).filename, c.out) << c.in;
  }
}

TEST(MultipartContentType, BoundaryIsTakenOnlyFromFormData) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;  // nullopt = refused
  };
  // The accepted length ends at 70 characters: 70 pass, 71 don't. Quotes allow blanks, a colon and
  // an equals sign inside, but a blank at the end is refused. The media type and the parameter
  // name match in any case, while the boundary is returned as written.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c=d\"", "a b:c=d"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto b = BoundaryFromContentType(c.content_type);
    ASSERT_EQ(b.ok(), c.boundary.has_value()) << (b.ok() ? *b : b.error().message);
    if (b.ok()) EXPECT_EQ(*b, *c.boundary);
  }
  // The two refusals have different texts, so a caller can tell a wrong media type from a
  // form-data type that lacks its boundary.
  EXPECT_EQ(BoundaryFromContentType("text/plain").error().message, "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(BoundaryFromContentType("multipart/form-data").error().message,
            "no multipart boundary param in Content-Type");
}

TEST(MultipartContentType, TheParsedBoundaryParsesTheBody) {
  auto b = BoundaryFromContentType("multipart/form-data; boundary=\"quoted boundary\"");
  ASSERT_TRUE(b.ok());
  // The body is built with the boundary as returned, without the quotes. If they were left in or
  // the blank were lost, the form would still parse here, but a real client's body would not
  // match.
  auto form = ParseMultipart(Body({Value("ticket", "X")}, *b), *b);
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ((*form)->FirstValue("ticket"), "X");
}

}  // namespace
