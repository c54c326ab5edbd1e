// The upload endpoints: every file field of a multipart form becomes one
// object in the blob store, and one message names them all.
//
// The files of a request are uploaded in parallel on the service's upload
// pool (a full pool runs the upload on the request's own thread), under one
// batch state guarded by its mutex; the handler reads the batch only after
// every upload has finished. Nothing is left in the blob store that no
// message names: when an upload or the message fails, the objects of the
// request are removed again.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "metrics/metrics.hpp"
#include "service/uploads.hpp"

#include "jwt/jwt.hpp"
#include "model/id.hpp"

namespace tovane::service {

namespace {

// The state one request's uploads share.
struct Batch {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::string> objects;            // object names, in the order the uploads finished
  std::vector<std::string> fields;             // the field name of each object
  std::vector<model::Attachment> attachments;  // object, file name and type of each
  std::optional<Error> error;                  // the last failure
  std::size_t waiting = 0;                     // uploads not finished yet
};

// The body as it is: the upload endpoints set no content type of their own.
TextResult Answer(Outcome outcome, std::string body) { return TextResult{outcome, std::move(body)}; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string SafeExtension(std::string_view field_name) {
  auto dot = field_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? field_name : field_name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "bin";
  for (unsigned char c : ext) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return "bin";
  }
  return std::string(ext);
}

Uploads::Uploads(dal::DAL& tickets, dal::BlobStore& blobs, const Admission& admission, Context lifetime,
                 UploadOptions options, LinePrinter print)
    : tickets_(tickets),
      blobs_(blobs),
      admission_(admission),
      lifetime_(std::move(lifetime)),
      print_(std::move(print)),
      pool_(options.threads, options.queue, "upload") {}

TextResult Uploads::PutFiles(const Context& ctx, const UploadForm& in) { return upload(ctx, in, /*screenshot=*/false); }

TextResult Uploads::PutScreenshot(const Context& ctx, const UploadForm& in) {
  return upload(ctx, in, /*screenshot=*/true);
}

void Uploads::NotWritten(const Error& err) const { print_("CAN NOT WRITE " + err.message); }

void Uploads::Stop() { pool_.Stop(); }

TextResult Uploads::upload(const Context& req_ctx, const UploadForm& in, bool screenshot) {
  const LinePrinter& out = print_;
  if (in.body_refused) {
    // The body was refused before its files were kept, by the session or
    // by the leading ticket field; the same checks give the answer here.
    auto claims = jwt::SessionOf(req_ctx);
    if (!claims) return Answer(Outcome::kBadInput, "not authorized");
    auto ticket = in.form ? in.form->FirstValue("ticket") : std::nullopt;
    if (!ticket || ticket->empty()) return Answer(Outcome::kBadInput, "no ticket");
    admission_.AdmitTicket(req_ctx, *ticket);
    // Admitted now, though not when the body arrived: its files are gone.
    return Answer(Outcome::kBadInput, "can not parse multipart " + in.form_error.value_or("upload refused"));
  }
  if (in.form_error) return Answer(Outcome::kBadInput, "can not parse multipart " + *in.form_error);
  if (!in.form) return Answer(Outcome::kBadInput, "no multipart");
  const MultipartForm& form = *in.form;
  if (form.files.empty()) return Answer(Outcome::kBadInput, "no files");
  auto claims = jwt::SessionOf(req_ctx);
  if (!claims) return Answer(Outcome::kBadInput, "not authorized");
  auto ticket = form.FirstValue("ticket");
  if (!ticket || ticket->empty()) return Answer(Outcome::kBadInput, "no ticket");
  admission_.AdmitTicket(req_ctx, *ticket);

  auto batch = std::make_shared<Batch>();
  batch->waiting = form.files.size();
  const Context ctx = req_ctx;
  for (const auto& [field, files] : form.files) {
    // Only the first file of a field is used.
    const FormFile* file = files.empty() ? nullptr : &files.front();
    auto task = [this, batch, file, name = field, ctx, out] {
      struct Finish {
        Batch& b;
        ~Finish() {
          {
            std::lock_guard lock(b.mu);
            --b.waiting;
          }
          b.done.notify_all();
        }
      } finish{*batch};
      if (!file) return;
      auto reader = file->Open();
      if (!reader) {
        out("can not open " + reader.error().message);
        std::lock_guard lock(batch->mu);
        batch->error = reader.error();
        return;
      }
      std::string object = model::NewID() + "." + SafeExtension(name);
      Status stored = blobs_.PutFile(ctx, object, *reader, file->size);
      if (stored) metrics::Count("tovane_upload_bytes_total", {}, static_cast<std::uint64_t>(file->size));
      std::lock_guard lock(batch->mu);
      if (!stored) batch->error = stored.error();
      // Also a failed upload's name: removing it again is harmless, and it
      // may have left something behind.
      batch->attachments.push_back(model::Attachment{object, file->filename, file->content_type});
      batch->objects.push_back(std::move(object));
      batch->fields.push_back(name);
    };
    if (!pool_.TryPost(task)) task();
  }
  {
    std::unique_lock lock(batch->mu);
    batch->done.wait(lock, [&] { return batch->waiting == 0; });
  }

  // Removal does not depend on the client staying: it uses the service's own
  // context.
  auto remove_objects = [&] {
    for (const auto& object : batch->objects) {
      if (Status st = blobs_.DeleteFile(lifetime_, object); !st) out("can not delete " + st.error().message);
    }
  };
  if (batch->error) {
    remove_objects();
    return Answer(Outcome::kStoreFailure, "can not store files " + batch->error->message);
  }

  std::string text = Join(batch->fields, ", ");
  auto message = tickets_.PutUpload(ctx, text, claims->User, claims->Session, *ticket, batch->attachments, screenshot);
  if (!message) {
    remove_objects();
    return Answer(Outcome::kStoreFailure, "can not store message " + message.error().message);
  }
  metrics::Count("tovane_uploads_total", {{"kind", screenshot ? "screenshot" : "files"}});
  return Answer(Outcome::kOk, json::EncodeJson(json::EncodeRecord(PutFileResp{message->ID})));
}

// The file route's lookup: who may read an attachment, and which stored
// object it is. A ticket's attachments are the objects that its messages
// name; a name that no message of the ticket carries is refused even when
// another ticket owns it.
FileDownload Uploads::OpenFile(const Context& ctx, const std::string& ticket, const std::string& object) {
  FileDownload out;
  auto refuse = [&out](Outcome outcome, std::string text) {
    out.outcome = outcome;
    out.refusal = std::move(text);
    return std::move(out);
  };
  if (ticket.empty()) return refuse(Outcome::kBadInput, "no ticket");
  if (object.empty()) return refuse(Outcome::kBadInput, "no name");
  admission_.AdmitTicket(ctx, ticket);

  std::optional<model::Message> named;
  Status scanned = tickets_.YieldMessages(ctx, ticket, [&](const model::Message& m) -> Status {
    if (named || !m.Files) return Ok();
    for (const auto& f : *m.Files) {
      if (f == object) {
        named = m;
        break;
      }
    }
    return Ok();
  });
  if (!scanned) return refuse(Outcome::kStoreFailure, "can not read the conversation");

  auto opened = blobs_.OpenFile(ctx, object);
  if (!opened) {
    if (opened.error().Is(ErrorKind::kNotFound)) return refuse(Outcome::kNotFound, "no such file");
    print_("can not open " + opened.error().message);
    return refuse(Outcome::kStoreFailure, "can not open the file");
  }
  if (!named) return refuse(Outcome::kForbidden, "forbidden");

  if (const model::Attachment* a = model::FindAttachment(*named, object)) {
    out.name = a->Name;
    out.type = a->Type;
  }
  out.content = std::move(*opened);
  return out;
}

}  // namespace tovane::service
