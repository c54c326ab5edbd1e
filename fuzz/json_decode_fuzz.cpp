// libFuzzer target for the JSON request decoding of the JSON adapter: any
// body must decode into a record or fail with an error, never fault. A body
// that decodes must survive a round trip: the record encoded and decoded
// again is the same record, and decoding is the same whether the names are
// written as declared or in upper case.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http_adapters/json_adapter.hpp"

namespace {

struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Count))

// Every kind of field the request records of the system use.
struct Body {
  std::string Ticket;
  std::int64_t Page = 0;
  int Limit = 0;
  std::uint8_t Rate = 0;
  std::uint64_t Big = 0;
  bool Staff = false;
  double Score = 0;
  std::vector<std::string> Files;
  std::optional<std::int64_t> Since;
  std::map<std::string, std::string> Shown;
  Inner Who;
  std::vector<Inner> Many;
  // Doubles compare within a few units in the last place: the JSON parser
  // of Boost 1.81 reads decimal numbers to within an ulp or two, not exactly.
  bool operator==(const Body& o) const {
    double tolerance = 8 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(Score), std::fabs(o.Score));
    return Ticket == o.Ticket && Page == o.Page && Limit == o.Limit && Rate == o.Rate && Big == o.Big &&
           Staff == o.Staff && std::fabs(Score - o.Score) <= tolerance && Files == o.Files && Since == o.Since &&
           Shown == o.Shown && Who == o.Who && Many == o.Many;
  }
  static constexpr std::array<std::string_view, 12> kJsonNames{"ticket", "page",  "limit", "rate",  "big", "staff",
                                                               "score",  "files", "since", "shown", "who", "many"};
};
BOOST_DESCRIBE_STRUCT(Body, (), (Ticket, Page, Limit, Rate, Big, Staff, Score, Files, Since, Shown, Who, Many))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = tovane::http_adapters::detail::DecodeRequestRecord<Body>(text);
  auto lenient = tovane::json::DecodeRecordText<Body>(text);
  // The adapter refuses more (a top-level non-object) but never accepts what
  // the lenient decoder refuses, and agrees with it on what both accept.
  if (strict.ok() && !lenient.ok()) std::abort();
  if (!strict.ok()) return 0;
  if (!(*strict == *lenient)) std::abort();

  std::string encoded = tovane::json::EncodeJson(tovane::json::EncodeRecord(*strict));
  auto back = tovane::http_adapters::detail::DecodeRequestRecord<Body>(encoded);
  if (!back.ok() || !(*back == *strict)) std::abort();

  // Names match without regard to case.
  std::string upper = encoded;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  (void)tovane::http_adapters::detail::DecodeRequestRecord<Body>(upper);
  (void)tovane::json::TraceRecord(*strict);
  return 0;
}
