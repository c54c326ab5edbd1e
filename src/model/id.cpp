/*
 * Makes and reads back 20-character identifiers. NewID joins the current second with the host and
 * process parts and the next counter value from one process-wide IdSource, then EncodeIdBytes
 * turns the 12 bytes into text. The bytes are big-endian and the alphabet ascends in ASCII, so
 * comparing two texts gives the same order as comparing their bytes, time first. ParseID runs the
 * encoding backwards and needs no shared state.
 */
#include "model/id.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "core/clock.hpp"

namespace tovane::model {

namespace {

std::int64_t NowSeconds() { return Clock::System().UnixSeconds(); }

// ---- identifiers -----------------------------------------------------------

constexpr char kIdAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

// Falls back to std::random_device when OpenSSL's generator reports failure, so the buffer is
// filled either way.
void RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::optional<std::string> ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// The reflected CRC-32 with initial value and final XOR of all ones; "123456789" gives 0xCBF43926.
std::uint32_t Crc32Ieee(std::string_view data) {
  // Built once, on the first call; initialization of a function's static is thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Fixed for the life of the process: host identifier, process part and the
// counter, which starts at a random 24-bit value.
struct IdSource {
  std::array<std::uint8_t, 3> host{};
  std::uint16_t process = 0;
  std::atomic<std::uint32_t> counter{0};

  IdSource() {
    // Sources are tried in order, and an empty file counts as a missing one. Processes that read
    // the same text get the same host part; the process part and counter then keep them apart.
    std::optional<std::string> id = ReadWholeFile("/etc/machine-id");
    if (!id || id->empty()) id = ReadWholeFile("/sys/class/dmi/id/product_uuid");
    if (!id || id->empty()) {
      char name[256] = {};
      // Passing one byte less than the buffer leaves the last zero in place, so the name is
      // terminated even if it was cut short.
      if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        id = std::string(name);
      else
        id.reset();
    }
    // The first three bytes of the MD5 digest shorten a text of any length to the host part. With
    // no text at all, random bytes serve for this process's lifetime.
    if (id && !id->empty()) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(id->data(), id->size(), digest, &len, EVP_md5(), nullptr);
      std::copy_n(digest, 3, host.begin());
    } else {
      RandomBytes(host.data(), host.size());
    }

    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    // Mixes in the cpuset path so that processes with equal pids in different cpusets tend to
    // differ. Only the low 16 bits of the result are kept below.
    if (auto cpuset = ReadWholeFile("/proc/self/cpuset"); cpuset && cpuset->size() > 1) pid ^= Crc32Ieee(*cpuset);
    process = static_cast<std::uint16_t>(pid & 0xFFFF);

    unsigned char start[3];
    RandomBytes(start, sizeof start);
    counter.store(static_cast<std::uint32_t>(start[0]) << 16 | static_cast<std::uint32_t>(start[1]) << 8 | start[2]);
  }
};

// Constructed on first use, so the files are read once and later calls just return the same
// source.
IdSource& Ids() {
  static IdSource source;
  return source;
}

std::string EncodeIdBytes(const std::array<std::uint8_t, 12>& b) {
  // 96 bits, five per character from the most significant down; the last
  // character holds the final bit followed by four zero bits.
  std::string out(20, '0');
  std::size_t bit = 0;
  for (std::size_t i = 0; i < 20; ++i, bit += 5) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      std::size_t p = bit + k;
      // Positions 96 to 99 lie past the data and read as zero. The last character therefore has
      // the value 0 or 16, which is '0' or 'g'.
      unsigned b1 = p < 96 ? (b[p / 8] >> (7 - p % 8)) & 1u : 0u;
      v = v << 1 | b1;
    }
    out[i] = kIdAlphabet[v];
  }
  return out;
}

}  // namespace

std::string NewID() {
  IdSource& src = Ids();
  const auto secs = static_cast<std::uint32_t>(NowSeconds());
  // The increment is atomic, so concurrent callers get different counts; relaxed order suffices
  // because no other data depends on it. Only the low 24 bits enter the identifier, so the values
  // repeat after 16,777,216 calls, by which time the seconds must have moved on for identifiers to
  // stay distinct.
  const std::uint32_t count = src.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<std::uint8_t, 12> b{};
  b[0] = static_cast<std::uint8_t>(secs >> 24);
  b[1] = static_cast<std::uint8_t>(secs >> 16);
  b[2] = static_cast<std::uint8_t>(secs >> 8);
  b[3] = static_cast<std::uint8_t>(secs);
  b[4] = src.host[0];
  b[5] = src.host[1];
  b[6] = src.host[2];
  b[7] = static_cast<std::uint8_t>(src.process >> 8);
  b[8] = static_cast<std::uint8_t>(src.process);
  b[9] = static_cast<std::uint8_t>(count >> 16);
  b[10] = static_cast<std::uint8_t>(count >> 8);
  b[11] = static_cast<std::uint8_t>(count);
  return EncodeIdBytes(b);
}

// Each character gives five bits, written from the most significant bit of byte 0 on; the parts
// are then read from the finished bytes.
Result<IdParts> ParseID(std::string_view id) {
  auto bad = [&] { return Error(ErrorKind::kInvalidArgument, "invalid identifier: " + std::string(id)); };
  if (id.size() != 20) return bad();
  IdParts p;
  std::size_t bit = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    // The length 32 leaves out the array's terminator, so a zero byte in the text is refused.
    // Upper-case letters are refused too.
    const char* at = std::char_traits<char>::find(kIdAlphabet, 32, id[i]);
    if (!at) return bad();
    const auto v = static_cast<unsigned>(at - kIdAlphabet);
    for (int k = 4; k >= 0; --k, ++bit) {
      unsigned one = (v >> k) & 1u;
      if (bit >= 96) {
        if (one) return bad();  // the padding bits are zero
        continue;
      }
      p.bytes[bit / 8] = static_cast<std::uint8_t>(p.bytes[bit / 8] | one << (7 - bit % 8));
    }
  }
  const auto& b = p.bytes;
  p.seconds = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
              static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  p.host = {b[4], b[5], b[6]};
  p.process = static_cast<std::uint16_t>(b[7] << 8 | b[8]);
  p.counter = static_cast<std::uint32_t>(b[9]) << 16 | static_cast<std::uint32_t>(b[10]) << 8 | b[11];
  return p;
}

}  // namespace tovane::model
