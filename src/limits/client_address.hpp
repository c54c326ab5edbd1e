// The client address of a request. Behind a reverse proxy the connection's
// peer is the proxy; only when the peer is one of the trusted proxies is
// X-Forwarded-For read, from the right (the hop the trusted proxy itself
// added) to the left, skipping trusted hops: the first hop that is not trusted
// is the client. Anything a client writes to the left of that is ignored, so
// a client cannot pick the address it is limited under.
// Immutable after parsing; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tovane::limits {

// An IPv4 or IPv6 address as 16 bytes (IPv4 as IPv4-mapped IPv6).
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "192.0.2.1:8080",
  // "[2001:db8::1]:443"; nullopt for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;  // the canonical text (IPv4 dotted)
  bool operator==(const IpAddress&) const = default;
};

struct Cidr {
  IpAddress base;
  int prefix = 128;  // over the 16 bytes (IPv4 prefixes are 96 more)
  bool Contains(const IpAddress& a) const;
};

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Comma-separated CIDRs or single addresses ("10.0.0.0/8, ::1, fd00::/8");
  // blanks around entries are ignored. An entry that does not parse (or has
  // host bits beyond its prefix) is an error naming it.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return ranges_.empty(); }
  bool Trusts(const IpAddress& a) const;

  // The address that limits apply to, as canonical text. `peer` is the
  // connection's address; `forwarded_for` the X-Forwarded-For header values
  // in arrival order. An unparsable hop ends the walk at the hop to its right.
  std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwarded_for) const;

 private:
  std::vector<Cidr> ranges_;
};

}  // namespace tovane::limits
