// The upload endpoints with forms from the real multipart parser, the disk
// blob store and the embedded ticket store.
#include <fstream>
#include <regex>

#include "http/multipart.hpp"
#include "service_fixture.hpp"

namespace tovane::service::testbench {
namespace {

// A file or value part as a test case lists it. Body turns a list of these into the bytes that
// Form has parsed.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // nullopt: a value field
  std::string content;
};

// Body writes this delimiter and Form hands the same one to the parser, so the two must not drift
// apart.
constexpr const char* kBoundary = "xYzBoundary42";

// Writes the multipart bytes by hand: a file part gets a filename and a Content-Type line, a value
// part gets neither. Names go in unescaped, so they must hold no quote or line break, and content
// must not contain the delimiter line. A value part "ticket" holding T becomes "--xYzBoundary42",
// its disposition line, a blank line and T; "--xYzBoundary42--" then ends the body.
std::string Body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

enum class Endpoint { kFiles, kScreenshot };

// Calls the service directly, with no server between. Form gives a parsed form, Upload runs it
// through one endpoint, and Objects, Content and MessageById then look at what reached the disk
// and the ticket store.
class UploadsTest : public ServiceTest {
 protected:
  struct Reply {
    int status;
    std::string body;
    http::Headers headers;
  };

  // Takes one request from adapter to reply. The form and the parse error are moved into the
  // request before UploadFormOf reads it, and the endpoint sees just the result of that
  // conversion.
  Reply Upload(Endpoint ep, const Context& ctx, std::shared_ptr<MultipartForm> form,
               std::optional<std::string> form_error = std::nullopt, bool fail_writes = false) {
    http::BufferedResponse w;
    // Has to be set before WriteText runs, since that is the call meant to meet the failure.
    if (fail_writes) w.FailWrites();
    http::Request req{.method = "POST", .ctx = ctx};
    req.form = std::move(form);
    req.form_error = std::move(form_error);
    const UploadForm in = http_adapters::UploadFormOf(req);
    TextResult r = ep == Endpoint::kFiles ? svc_->PutFile(ctx, in) : svc_->PutSC(ctx, in);
    // A failed write is passed on to the service, and the reply below still carries whatever
    // status and body the response recorded.
    if (Status st = http_adapters::WriteText(w, r); !st) svc_->UploadNotWritten(st.error());
    return {w.FinalStatus(), w.Body(), w.SentHeaders()};
  }

  static std::shared_ptr<MultipartForm> Form(const std::vector<Part>& parts) {
    auto form = http::ParseMultipart(Body(parts), kBoundary);
    // The message is streamed on failure only, so error() is not asked of a form that parsed. A
    // failed parse returns null, which Upload sends on as a request without a form.
    EXPECT_TRUE(form) << form.error().message;
    return form ? *form : nullptr;
  }

  // Object names in the blob folder (temporary files left out).
  std::set<std::string> Objects() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(disk_->Dir())) {
      std::string name = e.path().filename().string();
      // Searching backwards from position 0 can match at the start of the name only, so this is a
      // prefix test.
      if (name.rfind(dal::DiskBlobStore::kTempPrefix, 0) != 0) out.insert(name);
    }
    return out;
  }
  std::string Content(const std::string& object) {
    auto path = disk_->PathOf(object);
    EXPECT_TRUE(path);
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<model::Message> MessageById(const std::string& ticket, const std::string& id) {
    for (const auto& m : StoredMessages(ticket))
      if (m.ID == id) return m;
    return std::nullopt;
  }
};

// Twenty characters of 0-9 and a-v, a dot, then 1 to 16 letters or digits. The extension therefore
// starts at offset 21, which the substr calls below rely on.
const std::regex kObjectName(R"([0-9a-v]{20}\.[A-Za-z0-9]{1,16})");

TEST_F(UploadsTest, StoresEveryFieldAndOneMessageNamingThem) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::vector<Part> files;
    std::vector<std::pair<std::string, std::string>> want;  // field name, content stored under it
    // The RequestScreenshot value expected in the stored message: empty for the files endpoint,
    // "response" for the screenshot one.
    std::string screenshot;
  };
  const Case cases[] = {
      {"one file", Endpoint::kFiles, {{"f.go", "x.go", "package main"}}, {{"f.go", "package main"}}, ""},
      {"screenshot", Endpoint::kScreenshot, {{"shot.png", "s.png", "\x89PNG"}}, {{"shot.png", "\x89PNG"}}, "response"},
      {"two files",
       Endpoint::kFiles,
       {{"a.png", "a.png", "AAAA"}, {"b.txt", "b.txt", "text b"}},
       {{"a.png", "AAAA"}, {"b.txt", "text b"}},
       ""},
      {"a field carrying two files keeps the first",
       Endpoint::kFiles,
       {{"doc.pdf", "one.pdf", "first"}, {"doc.pdf", "two.pdf", "second"}},
       {{"doc.pdf", "first"}},
       ""},
  };
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one ticket and one blob folder, so objects pile up and the growth is what
    // gets checked.
    auto before = Objects();
    std::vector<Part> parts = c.files;
    parts.push_back({"ticket", std::nullopt, ticket});
    auto reply = Upload(c.endpoint, ContextOf(owner), Form(parts));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(reply.headers.Has("Content-Type"));
    auto json = bj::parse(reply.body);
    std::string id(json.at("message").as_string());
    // Compares the whole body text, so extra keys or changed spacing fail here even though the
    // JSON would still parse.
    EXPECT_EQ(reply.body, R"({"message":")" + id + R"("})");
    EXPECT_EQ(id.size(), 20u);

    auto msg = MessageById(ticket, id);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->RequestScreenshot, c.screenshot);
    EXPECT_EQ(msg->UserID, owner.user);
    EXPECT_EQ(msg->SessionID, owner.session);
    ASSERT_TRUE(msg->Files.has_value());
    ASSERT_EQ(msg->Files->size(), c.want.size());

    // The text names the fields in the order of the files list.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.want.size(); ++i) names.push_back(c.want[i].first);
    std::string text;
    // Rebuilds the message text from the stored order, so the files may come in another order than
    // the form's as long as the text follows the same order.
    for (std::size_t i = 0; i < msg->Files->size(); ++i) {
      const std::string& object = (*msg->Files)[i];
      EXPECT_TRUE(std::regex_match(object, kObjectName)) << object;
      // Finds the field an object came from by extension and content. An object ending in ".txt"
      // that holds "text b" matches b.txt, as substr(21) gives "txt". Cases need distinct pairs
      // for this to work.
      auto it = std::find_if(c.want.begin(), c.want.end(), [&](const auto& w) {
        return object.substr(21) == w.first.substr(w.first.rfind('.') + 1) && Content(object) == w.second;
      });
      ASSERT_NE(it, c.want.end()) << object << " holds " << Content(object);
      text += (i ? ", " : "") + it->first;
    }
    EXPECT_EQ(msg->Message, text);
    // For the field with two files this means one new object, so the second file must not be left
    // on disk unreferenced.
    auto after = Objects();
    EXPECT_EQ(after.size(), before.size() + c.want.size());
  }
}

TEST_F(UploadsTest, ObjectNameExtensions) {
  struct Case {
    std::string field;
    std::string extension;
  };
  // The text after the last dot counts, or the whole name if there is no dot. Sixteen characters
  // still pass and seventeen give "bin", as do an empty extension and one with a slash, a space or
  // non-ASCII letters: "../../etc/passwd" leaves "/etc/passwd" after its last dot.
  const Case cases[] = {
      {"report", "report"},
      {"archive.tar.gz", "gz"},
      {"PHOTO.JPEG", "JPEG"},
      {"x.abcdefghijklmnop", "abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", "bin"},
      {"f.", "bin"},
      {"../../etc/passwd", "bin"},
      {"a.b/c", "bin"},
      {"a.ph p", "bin"},
      {"имя.файл", "bin"},
  };
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(SafeExtension(c.field), c.extension);
    auto reply =
        Upload(Endpoint::kFiles, ContextOf(owner), Form({{c.field, "f", "content"}, {"ticket", std::nullopt, ticket}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto msg = MessageById(ticket, std::string(bj::parse(reply.body).at("message").as_string()));
    ASSERT_TRUE(msg && msg->Files && msg->Files->size() == 1);
    const std::string& object = msg->Files->front();
    EXPECT_EQ(object.substr(20), "." + c.extension);
    // Only the object name is restricted; the message keeps the field name exactly as it was sent.
    EXPECT_EQ(msg->Message, c.field);
    EXPECT_EQ(Content(object), "content");
  }
}

TEST_F(UploadsTest, RefusalsComeInOrderAndStoreNothing) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  struct Case {
    const char* name;
    std::optional<Caller> who;
    std::function<std::shared_ptr<MultipartForm>()> form;
    std::optional<std::string> form_error;
    int status;
    std::string body;
  };
  // Returns a maker that puts a file in front of the given values. It copies the values, so it
  // stays valid after this call and builds a new form each time.
  auto file_and = [&](std::vector<Part> values) {
    return [values] {
      std::vector<Part> parts = values;
      parts.insert(parts.begin(), {"a.txt", "a.txt", "a"});
      return Form(parts);
    };
  };
  // Rows follow the order of the checks, and a row may break a later rule as well to prove which
  // one answers first. The third has neither file nor session and must report "no files"; the
  // fourth has a file and a ticket but no session.
  const Case cases[] = {
      {"parser failure", owner, [] { return nullptr; }, "missing closing boundary", 400,
       "can not parse multipart missing closing boundary"},
      {"no form", owner, [] { return nullptr; }, std::nullopt, 400, "no multipart"},
      {"value fields only, no session", std::nullopt,
       [ticket] {
         return Form({{"ticket", std::nullopt, ticket}, {"note", std::nullopt, "x"}});
       },
       std::nullopt, 400, "no files"},
      {"no session", std::nullopt, file_and({{"ticket", std::nullopt, ticket}}), std::nullopt, 400, "not authorized"},
      {"no ticket", owner, file_and({{"note", std::nullopt, "x"}}), std::nullopt, 400, "no ticket"},
      {"empty ticket", owner, file_and({{"ticket", std::nullopt, ""}}), std::nullopt, 400, "no ticket"},
  };
  for (Endpoint ep : {Endpoint::kFiles, Endpoint::kScreenshot}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Context ctx = c.who ? ContextOf(*c.who) : NoSession();
      auto reply = Upload(ep, ctx, c.form(), c.form_error);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // No put was even attempted, which is stricter than finding the folder empty, since stored
  // objects could have been removed again.
  EXPECT_TRUE(blobs_->Puts().empty());
  EXPECT_TRUE(Objects().empty());
  // The one message is the one a new ticket starts with.
  EXPECT_EQ(StoredMessages(ticket).size(), 1u);
}

TEST_F(UploadsTest, AdmissionComesBeforeAnyObjectIsStored) {
  Caller owner = Member();
  Caller visitor = Visitor();
  std::string ticket = NewTicket(owner);
  std::string visitor_ticket = NewTicket(visitor);
  struct Case {
    const char* name;
    Caller who;
    std::string ticket;
    int status;
  };
  // The first two rows ask for a new caller of the same kind as the ticket's owner, so being a
  // member or a visitor is not enough. The visitor who opened the ticket and the manager are let
  // in.
  const Case cases[] = {
      {"someone else's ticket", Member(), ticket, 403},
      {"another session's ticket", Visitor(), visitor_ticket, 403},
      {"own session's ticket", visitor, visitor_ticket, 200},
      {"staff, any ticket", Staff(profile::kManagerRoleID), ticket, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto puts_before = blobs_->Puts().size();
    auto messages_before = StoredMessages(c.ticket).size();
    int status = StatusOf([&] {
      return Upload(Endpoint::kFiles, ContextOf(c.who),
                    Form({{"a.txt", "a.txt", "a"}, {"ticket", std::nullopt, c.ticket}}));
    });
    EXPECT_EQ(status, c.status);
    // Counts are compared with those before the call because the accepted rows add puts and
    // messages to the same stores.
    if (c.status == 403) {
      EXPECT_EQ(blobs_->Puts().size(), puts_before);
      EXPECT_EQ(StoredMessages(c.ticket).size(), messages_before);
    }
  }
}

TEST_F(UploadsTest, FailedUploadRemovesTheRequestsObjects) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  // The extension of field b.fail ends up in its object name, so exactly that one of the three
  // puts fails.
  blobs_->fail_suffix = ".fail";
  auto reply =
      Upload(Endpoint::kFiles, ContextOf(owner),
             Form({{"a.png", "a", "A"}, {"b.fail", "b", "B"}, {"c.txt", "c", "C"}, {"ticket", std::nullopt, ticket}}));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "can not store files disk full");
  // Puts records attempts, the failed one included, and one failure does not keep the other files
  // from being tried.
  EXPECT_EQ(blobs_->Puts().size(), 3u);
  auto deleted = blobs_->Deletes();
  std::sort(deleted.begin(), deleted.end());
  auto put = blobs_->Puts();
  std::sort(put.begin(), put.end());
  // Both lists are sorted because their order is not part of the check. The failed object must be
  // deleted too, in case part of it was written.
  EXPECT_EQ(deleted, put);
  EXPECT_TRUE(Objects().empty());
  EXPECT_EQ(StoredMessages(ticket).size(), 1u) << "no message for a failed batch";
}

TEST_F(UploadsTest, UnopenablePartFailsTheRequest) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  auto form = Form({{"a.png", "a", "A"}, {"ticket", std::nullopt, ticket}});
  FormFile lost;
  lost.field = "lost.bin";
  lost.filename = "lost.bin";
  lost.size = 4;
  // The folder "gone" is not created here, so opening the part fails. The entry is added after
  // parsing because the parser would not produce such a path.
  lost.temp_path = (dir_.path() / "gone" / "spool").string();
  form->files.push_back({"lost.bin", {lost}});
  auto reply = Upload(Endpoint::kFiles, ContextOf(owner), form);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("can not store files ", 0), 0u) << reply.body;
  EXPECT_EQ(lines_.StartingWith("can not open ").size(), 1u);
  // The single put belongs to a.png, and the empty folder below shows that it was taken back.
  EXPECT_EQ(blobs_->Puts().size(), 1u) << "nothing is uploaded from an unopened part";
  EXPECT_TRUE(Objects().empty());
  EXPECT_EQ(StoredMessages(ticket).size(), 1u);
}

TEST_F(UploadsTest, FailedMessageRemovesTheObjects) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    const char* failing;
    bool deletes_fail;
  };
  // Each endpoint stores its message through a different call, so the failure is injected by that
  // call's name, which also comes back in the reply.
  const Case cases[] = {
      {"files", Endpoint::kFiles, "PutMessage", false},
      {"screenshot", Endpoint::kScreenshot, "PutSCResponse", false},
      {"removal refused too", Endpoint::kFiles, "PutMessage", true},
  };
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->Fail(c.failing);
    // Assigned in every round, so the setting of one case does not carry over to the next.
    blobs_->fail_deletes = c.deletes_fail;
    auto deletes_before = blobs_->Deletes().size();
    auto lines_before = lines_.Count("can not delete delete refused");
    auto reply = Upload(c.endpoint, ContextOf(owner),
                        Form({{"a.png", "a", "A"}, {"b.txt", "b", "B"}, {"ticket", std::nullopt, ticket}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, std::string("can not store message injected failure of ") + c.failing);
    // Refused deletions are counted as well: both objects are tried even when the first removal
    // fails.
    EXPECT_EQ(blobs_->Deletes().size() - deletes_before, 2u);
    if (c.deletes_fail) {
      EXPECT_EQ(lines_.Count("can not delete delete refused") - lines_before, 2u);
      EXPECT_EQ(Objects().size(), 2u);
      // Goes straight to the disk store, as the blob wrapper is still refusing deletions. This
      // also shows that the leftovers are whole, removable objects.
      for (const auto& o : Objects()) ASSERT_TRUE(disk_->DeleteFile(Context::Background(), o));
    } else {
      EXPECT_TRUE(Objects().empty());
    }
  }
}

TEST_F(UploadsTest, AFailedWriteIsReportedOnly) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  auto reply = Upload(Endpoint::kFiles, ContextOf(owner), Form({{"a.png", "a", "A"}, {"ticket", std::nullopt, ticket}}),
                      std::nullopt, /*fail_writes=*/true);
  // The work was done before the reply was written, so the lost connection changes neither the
  // status nor the stored message. It shows up as one log line.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(lines_.Count("CAN NOT WRITE write: connection closed"), 1u);
  EXPECT_EQ(StoredMessages(ticket).size(), 2u) << "the message is stored all the same";
}

TEST_F(UploadsTest, ManyFieldsShareTheBoundedPool) {
  Caller owner = Member();
  std::string ticket = NewTicket(owner);
  std::vector<Part> parts;
  // Content i matches the number in field name i, which lets the end of the test pair names with
  // objects.
  for (int i = 0; i < 40; ++i) parts.push_back({"f" + std::to_string(i) + ".txt", "f", std::to_string(i)});
  parts.push_back({"ticket", std::nullopt, ticket});
  auto reply = Upload(Endpoint::kFiles, ContextOf(owner), Form(parts));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto msg = MessageById(ticket, std::string(bj::parse(reply.body).at("message").as_string()));
  ASSERT_TRUE(msg && msg->Files);
  EXPECT_EQ(msg->Files->size(), 40u);
  EXPECT_EQ(Objects().size(), 40u);
  // Names and objects stay aligned: object i holds the number in field name i.
  std::vector<std::string> names;
  std::string text = msg->Message;
  // Splits the text at ", ": in "f0.txt, f1.txt" the comma is at 6, so the next name starts at 8.
  // At the last name comma is npos, and substr cuts the oversized length at the end of the text.
  for (std::size_t pos = 0;;) {
    auto comma = text.find(", ", pos);
    names.push_back(text.substr(pos, comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 2;
  }
  ASSERT_EQ(names.size(), 40u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ("f" + Content((*msg->Files)[i]) + ".txt", names[i]);
  }
}

}  // namespace
}  // namespace tovane::service::testbench
