/*
 * Turns address text into a uniform 16-byte form and uses it to decide which address a request is
 * counted under. IPv4 is stored in its IPv6-mapped form, so one byte-wise prefix comparison serves
 * both families. The proxy list is parsed once into ranges. Each lookup then parses the peer,
 * tests it against those ranges and, if it matches, walks the forwarded hops with the same parser
 * and the same test.
 */
#include "limits/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovane::limits {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (auto colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // An IPv6 address has at least two colons, so a single one can only introduce a port.
    if (!AllDigits(text.substr(colon + 1))) return std::nullopt;
    text = text.substr(0, colon);  // IPv4 with a port
  }
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string z(text);
  IpAddress a;
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    std::memcpy(a.bytes.data() + 12, buf, 4);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    std::memcpy(a.bytes.data(), buf, 16);
    a.v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

bool Cidr::Contains(const IpAddress& a) const {
  int bits = prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // An IPv4 /12 is stored as 108: thirteen whole bytes, then 4 bits left, giving the mask 0xf0.
    // A prefix of 0 compares nothing and matches every address.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    auto bad = [&] {
      return Error(ErrorKind::kInvalidArgument, "not an address or CIDR range: \"" + std::string(entry) + "\"");
    };
    auto slash = entry.find('/');
    auto addr = IpAddress::Parse(entry.substr(0, slash));
    if (!addr || entry.front() == '[' || (slash == std::string_view::npos && entry.find(']') != std::string_view::npos))
      return bad();
    Cidr c{*addr, 128};
    if (slash != std::string_view::npos) {
      std::string_view len = entry.substr(slash + 1);
      int n = -1;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      // The whole text must be consumed, so "8x" and an empty length are both refused.
      if (ec != std::errc() || p != len.data() + len.size() || n < 0 || n > (addr->v4 ? 32 : 128)) return bad();
      c.prefix = addr->v4 ? n + 96 : n;
      // Host bits beyond the prefix usually mean a typing error.
      IpAddress masked = c.base;
      for (int i = 0; i < 16; ++i) {
        int keep = std::clamp(c.prefix - i * 8, 0, 8);
        masked.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
      }
      if (!(masked.bytes == c.base.bytes)) return bad();
    } else if (entry.find(':') != std::string_view::npos && addr->v4 && entry.find('.') != std::string_view::npos &&
               entry.find("::") == std::string_view::npos) {
      return bad();  // "a.b.c.d:port" is an endpoint, not a proxy address
    }
    out.ranges_.push_back(c);
  }
  return out;
}

bool TrustedProxies::Trusts(const IpAddress& a) const {
  for (const Cidr& c : ranges_)
    if (c.Contains(a)) return true;
  return false;
}

std::string TrustedProxies::ClientAddress(std::string_view peer, const std::vector<std::string>& forwarded_for) const {
  auto peer_addr = IpAddress::Parse(peer);
  // A peer that is not an IP address is returned unchanged, and the forwarded values are not read.
  if (!peer_addr) return std::string(peer);
  if (!Trusts(*peer_addr)) return peer_addr->ToString();
  std::vector<std::string_view> hops;
  for (const std::string& value : forwarded_for) {
    std::string_view v = value;
    while (true) {
      auto comma = v.find(',');
      // Empty entries are kept as hops; they fail to parse and so stop the walk below.
      hops.push_back(Trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  IpAddress client = *peer_addr;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = IpAddress::Parse(*it);
    if (!hop) break;
    client = *hop;
    if (!Trusts(*hop)) break;
  }
  return client.ToString();
}

}  // namespace tovane::limits
