// Text that arrives from clients outside a JSON body (form field names, file
// names) is made valid UTF-8 where it enters the system, so everything that
// later writes it into JSON (answers, event streams, stores) stays valid.
#pragma once

#include <string>
#include <string_view>

namespace tovane::http {

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommendation); well-formed
// text comes back unchanged. Surrogates and overlong forms are ill-formed.
std::string ValidUtf8(std::string_view text);

}  // namespace tovane::http
