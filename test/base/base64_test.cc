// Base64 as Go's StdEncoding: every length round-trips, line breaks are skipped, and a bad
// input names the offending byte.
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace vozava {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::string data("\x00\xff\x10 text \xfe", 10);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string in = data.substr(0, n);
    const std::string encoded = EncodeBase64(in);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto back = DecodeBase64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(EncodeBase64("CLIENT CERT"), "Q0xJRU5UIENFUlQ=");
  EXPECT_EQ(*DecodeBase64("Q0xJRU5U\r\nIENFUlQ="), "CLIENT CERT");
}

TEST(Base64, BadInputNamesTheByte) {
  const std::pair<std::string, size_t> cases[] = {
      {"***", 0}, {"Q0x", 0}, {"Q0xJ=", 4}, {"Q===", 1}, {"Q0=J", 2}, {"Q0 J", 2},
  };
  for (const auto& [in, at] : cases) {
    auto got = DecodeBase64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(at)) << in;
  }
}

}  // namespace
}  // namespace vozava
