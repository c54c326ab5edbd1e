// The file route's lookup: who may read an attachment, and which stored
// object it is. A ticket's attachments are the objects that its messages
// name; a name that no message of the ticket carries is refused even when
// another ticket owns it.
#include "service/tovane.hpp"

namespace tovane::service {

FileDownload Tovane::OpenFile(const Context& ctx, const std::string& ticket, const std::string& object) {
  FileDownload out;
  auto refuse = [&out](int status, std::string text) {
    out.status = status;
    out.refusal = std::move(text);
    return std::move(out);
  };
  if (ticket.empty()) return refuse(400, "no ticket");
  if (object.empty()) return refuse(400, "no name");
  admitTicket(ctx, ticket);

  std::optional<model::Message> named;
  Status scanned = dal.YieldMessages(ctx, ticket, [&](const model::Message& m) -> Status {
    if (named || !m.Files) return Ok();
    for (const auto& f : *m.Files) {
      if (f == object) {
        named = m;
        break;
      }
    }
    return Ok();
  });
  if (!scanned) return refuse(500, "can not read the conversation");

  auto opened = bs.OpenFile(ctx, object);
  if (!opened) {
    if (opened.error().Is(ErrorKind::kNotFound)) return refuse(404, "no such file");
    print("can not open " + opened.error().message);
    return refuse(500, "can not open the file");
  }
  if (!named) return refuse(403, "forbidden");

  if (const model::Attachment* a = model::FindAttachment(*named, object)) {
    out.name = a->Name;
    out.type = a->Type;
  }
  out.content = std::move(*opened);
  return out;
}

}  // namespace tovane::service
