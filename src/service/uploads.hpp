// Attachments: the upload endpoints (every file field of a multipart form
// becomes one object in the blob store, and one message names them all) and
// the file route's lookup of an attachment for reading.
//
// The files of a request are uploaded in parallel on this unit's pool (a full
// pool runs the upload on the request's own thread). Nothing is left in the
// blob store that no message names: when an upload or the message fails, the
// objects of the request are removed again, with the service's lifetime
// context. Admission refusals are raised as in Admission.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "blob/blob_store.hpp"
#include "core/context.hpp"
#include "core/form.hpp"
#include "core/op_result.hpp"
#include "core/result.hpp"
#include "dal/dal.hpp"
#include "service/admission.hpp"
#include "service/bounded_pool.hpp"
#include "service/line_printer.hpp"

namespace tovane::service {

struct PutFileResp {
  std::string Message;
  static constexpr std::array<std::string_view, 1> kJsonNames{"message"};
};
BOOST_DESCRIBE_STRUCT(PutFileResp, (), (Message))

// What the file route sends: an attachment opened for reading, or the refusal
// (outcome and text) to answer instead.
struct FileDownload {
  Outcome outcome = Outcome::kOk;  // anything else comes with `refusal`
  std::string refusal;
  std::string name;  // the file's own name ("" when the upload gave none)
  std::string type;  // its media type as uploaded ("" when none)
  dal::BlobReader content;
};

// The object-name extension for an upload field: the text after the field
// name's last point (the whole name without one) when it is 1 to 16 ASCII
// letters or digits, else "bin".
std::string SafeExtension(std::string_view field_name);

struct UploadOptions {
  std::size_t threads = 4;  // uploads of all requests share these threads
  std::size_t queue = 64;   // beyond this, a request uploads on its own thread
};

class Uploads {
 public:
  // The stores and `admission` belong to the caller and must outlive this
  // record; `print` must be set.
  Uploads(dal::DAL& tickets, dal::BlobStore& blobs, const Admission& admission, Context lifetime, UploadOptions options,
          LinePrinter print);
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // /support/sendFiles and /support/sendSC (see Tovane). Blocking.
  TextResult PutFiles(const Context& ctx, const UploadForm& in);
  TextResult PutScreenshot(const Context& ctx, const UploadForm& in);
  // Reports an upload's answer that could not be written ("CAN NOT WRITE"
  // line).
  void NotWritten(const Error& err) const;
  // See Tovane::OpenFile. Blocking.
  FileDownload OpenFile(const Context& ctx, const std::string& ticket, const std::string& object);
  // Lets running uploads finish and joins the pool; later uploads run on
  // their request's thread.
  void Stop();

 private:
  TextResult upload(const Context& ctx, const UploadForm& in, bool screenshot);

  dal::DAL& tickets_;
  dal::BlobStore& blobs_;
  const Admission& admission_;
  const Context lifetime_;
  const LinePrinter print_;
  BoundedPool pool_;
};

}  // namespace tovane::service
