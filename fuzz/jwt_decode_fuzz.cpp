// libFuzzer target for the session-token reader: any input must give a value
// or an error, never a fault. A token that is accepted must survive a round
// trip through Encode unchanged in its claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jwt/jwt.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovane::jwt::SetSessionKey("fuzzing key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto claims = tovane::jwt::Decode(token);
  if (!claims.ok()) return 0;
  auto again = claims->Encode();
  if (!again.ok()) std::abort();
  auto back = tovane::jwt::Decode(*again);
  if (!back.ok() || !(*back == *claims)) std::abort();
  return 0;
}
