#include "support/content.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovane::testing_support {
namespace {

// The stores' result lines are checked against this digest: known vectors.
TEST(Content, Md5HexGivesTheKnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The reader hands out at most `step` bytes a call, the data in order, and
// ends (a call giving 0) at the end or after `stop_after` bytes.
TEST(Content, ChunkedReaderHandsOutPiecesAndStopsWhereTold) {
  struct Case {
    std::size_t step, stop_after, buffer;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {3, SIZE_MAX, 16, {3, 3, 3, 1}},
      {16, SIZE_MAX, 4, {4, 4, 2}},
      {4, 6, 16, {4, 2}},
  };
  const std::string data = RandomBytes(10, 7);
  for (const Case& c : cases) {
    auto read = ChunkedReader(data, c.step, c.stop_after);
    std::string got, buf(c.buffer, '\0');
    std::vector<std::size_t> pieces;
    for (;;) {
      auto n = read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      pieces.push_back(*n);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(pieces, c.pieces) << "step " << c.step;
    EXPECT_EQ(got, data.substr(0, std::min(data.size(), c.stop_after)));
  }
  EXPECT_EQ(RandomBytes(64, 1), RandomBytes(64, 1));
  EXPECT_NE(RandomBytes(64, 1), RandomBytes(64, 2));
}

}  // namespace
}  // namespace tovane::testing_support
