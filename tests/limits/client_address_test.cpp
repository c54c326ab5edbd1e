// Which address a request is limited under, with and without trusted proxies.
#include "limits/client_address.hpp"

#include <gtest/gtest.h>

namespace tovane::limits {
namespace {

// Tables of inputs pin down how TrustedProxies picks the address of a client and which proxy lists
// it refuses. The first test parses the list of each case and asks ClientAddress for the result,
// given the peer and the X-Forwarded-For values. The second feeds Parse with bad entries, then
// checks Trusts on a good list.
TEST(ClientAddress, ForwardedForIsReadOnlyFromTrustedProxiesRightToLeft) {
  struct Case {
    const char* name;
    const char* proxies;
    const char* peer;
    std::vector<std::string> xff;
    const char* client;
  };
  const Case cases[] = {
      {"no proxies: the header is ignored", "", "203.0.113.7", {"198.51.100.1"}, "203.0.113.7"},
      {"untrusted peer: the header is ignored", "10.0.0.0/8", "203.0.113.7", {"198.51.100.1"}, "203.0.113.7"},
      {"trusted peer: its hop", "10.0.0.0/8", "10.1.2.3", {"198.51.100.1"}, "198.51.100.1"},
      {"client-written hops left of the real one are ignored",
       "10.0.0.0/8",
       "10.1.2.3",
       {"1.1.1.1, 2.2.2.2, 198.51.100.1"},
       "198.51.100.1"},
      {"chained trusted proxies are skipped",
       "10.0.0.0/8, 192.168.0.0/16",
       "10.1.2.3",
       {"198.51.100.1, 192.168.4.4", "10.9.9.9"},
       "198.51.100.1"},
      {"all hops trusted: the leftmost", "10.0.0.0/8", "10.1.2.3", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
      {"trusted peer without header: the peer", "10.0.0.0/8", "10.1.2.3", {}, "10.1.2.3"},
      {"garbage hop ends the walk", "10.0.0.0/8", "10.1.2.3", {"198.51.100.1, not-an-ip"}, "10.1.2.3"},
      {"hop with a port", "10.0.0.0/8", "10.1.2.3", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"IPv6 proxy and client", "fd00::/8", "fd00::1", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"IPv4-mapped peer matches an IPv4 range", "127.0.0.0/8", "::ffff:127.0.0.1", {"2001:db8::9"}, "2001:db8::9"},
      {"single address entry", "::1", "::1", {"203.0.113.9"}, "203.0.113.9"},
      {"outside a /31", "10.0.0.0/31", "10.0.0.2", {"203.0.113.9"}, "10.0.0.2"},
      {"canonical text of the peer", "", "2001:DB8:0:0::1", {}, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxies = TrustedProxies::Parse(c.proxies);
    ASSERT_TRUE(proxies.ok()) << proxies.error().message;
    EXPECT_EQ(proxies->ClientAddress(c.peer, c.xff), c.client);
  }
}

TEST(ClientAddress, BadProxyListsAreRefusedNamingTheEntry) {
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.1/8", "fd00::/129", "example.com", "10.0.0.0/x", "1.2.3.4:80", "[::1]", "10.0.0.0/"}) {
    // The valid first entry makes sure that the message names the entry at fault and not just the
    // start of the list.
    auto p = TrustedProxies::Parse(std::string("127.0.0.1, ") + bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_NE(p.error().message.find(bad), std::string::npos) << p.error().message;
  }
  auto ok = TrustedProxies::Parse(" 10.0.0.0/8 ,, ::1/128 ,0.0.0.0/0");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Trusts(*IpAddress::Parse("8.8.8.8")));
  EXPECT_FALSE(ok->Trusts(*IpAddress::Parse("2001:db8::1")));
}

}  // namespace
}  // namespace tovane::limits
