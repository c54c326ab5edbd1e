/*
 * Checks generated identifiers by taking them apart and rebuilding each part independently. NewID
 * makes the text, ParseID splits it into seconds, host, process and counter, and the tests compare
 * these with the clock, the machine identity and the pid. Further tests cover texts that must be
 * refused and uniqueness across threads.
 */
#include "model/id.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "jwt/test_support.hpp"

namespace tovane::model {
namespace {

std::int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An unreadable file gives an empty string, which the host check below uses as the signal to try
// the next source.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Identifier, HasTheTwelveByteLayoutInBase32) {
  const std::int64_t before = NowSec();
  const std::string a = NewID();
  const std::string b = NewID();
  const std::int64_t after = NowSec();
  for (const std::string& id : {a, b}) {
    // Twelve bytes are 96 bits; at 5 bits a character that takes 20 characters.
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
  auto pa = ParseID(a);
  auto pb = ParseID(b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_GE(pa->seconds, before);
  EXPECT_LE(pb->seconds, after);
  // The counter has 24 bits and wraps: 0xFFFFFF is followed by 0. The check needs both identifiers
  // made back to back, with no other NewID call between them.
  EXPECT_EQ(pb->counter, (pa->counter + 1) & 0xFFFFFF);
  // Text order follows creation order within one second, except across the wrap, where the later
  // identifier has counter 0 and sorts first.
  if (pa->seconds == pb->seconds && pb->counter != 0) EXPECT_LT(a, b);
  EXPECT_EQ(pa->host, pb->host);
  EXPECT_EQ(pa->process, pb->process);

  // Host part: MD5 of the first machine identity that can be read.
  std::string machine = ReadFile("/etc/machine-id");
  if (machine.empty()) machine = ReadFile("/sys/class/dmi/id/product_uuid");
  if (machine.empty()) {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut off.
    gethostname(name, sizeof name - 1);
    machine = name;
  }
  ASSERT_FALSE(machine.empty());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(machine.data(), machine.size(), digest, &len, EVP_md5(), nullptr);
  EXPECT_EQ(pa->host, (std::array<std::uint8_t, 3>{digest[0], digest[1], digest[2]}));

  // Process part: the pid, XORed with the CRC-32 of the cpuset when it has more than one byte.
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  std::string cpuset = ReadFile("/proc/self/cpuset");
  if (cpuset.size() > 1) pid ^= jwt::tokentest::Crc32(cpuset);
  EXPECT_EQ(pa->process, static_cast<std::uint16_t>(pid & 0xFFFF));

  // Bytes and text agree: the encoding of the parsed bytes is the identifier.
  EXPECT_EQ(jwt::tokentest::EncodeBase32(pa->bytes), a);
}

TEST(Identifier, ParseRefusesTextsThatAreNoIdentifier) {
  const std::string good = NewID();
  std::string padding_bit_set = good;
  // Nineteen characters hold 95 bits, so the last one carries a single data bit above four zero
  // bits. Only '0' (0) and 'g' (16) can occur, and '1' or 'h' (17) sets the lowest padding bit.
  padding_bit_set[19] = padding_bit_set[19] == '0' ? '1' : 'h';  // a low bit of the last character
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // An identifier made only of digits is unchanged by upper-casing and would be valid, so "x"
  // takes its place in that case.
  for (const std::string& bad : {std::string(), good.substr(0, 19), good + "0", good.substr(0, 19) + "w",
                                 padding_bit_set, upper == good ? std::string("x") : upper})
    EXPECT_FALSE(ParseID(bad).ok()) << bad;
  EXPECT_TRUE(ParseID(good).ok());
}

TEST(Identifier, ManyThreadsGetDistinctIdentifiers) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start: each thread appends only to its own inner vector, so the test
  // itself needs no lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewID());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 8 * 2000 = 16000 entries remain only if no two identifiers are
  // equal.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovane::model
