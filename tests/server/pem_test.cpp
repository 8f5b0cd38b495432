#include <gtest/gtest.h>

#include "server/pem.h"

namespace {

using server::ParsePemBlocks;

TEST(Pem, FindsBlocksInOrderAndSkipsTextAround) {
  const std::string text =
      "Bag Attributes\n"
      "-----BEGIN CERTIFICATE-----\n"
      "aGVsbG8=\n"
      "-----END CERTIFICATE-----\n"
      "between\r\n"
      "-----BEGIN RSA PRIVATE KEY-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "DEK-Info: AES-128-CBC,00\r\n"
      "\r\n"
      "d29y\r\n"
      "bGQ=\r\n"
      "-----END RSA PRIVATE KEY-----\r\n"
      "-----BEGIN EMPTY-----\n"
      "-----END EMPTY-----";
  auto blocks = ParsePemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der, "hello");
  EXPECT_EQ(blocks[1].type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[1].der, "world");  // header lines are not data
  EXPECT_EQ(blocks[2].type, "EMPTY");
  EXPECT_EQ(blocks[2].der, "");
}

TEST(Pem, SkipsBrokenBlocksAndGoesOn) {
  struct Case {
    const char* name;
    std::string broken;
  } cases[] = {
      {"bad base64", "-----BEGIN CERTIFICATE-----\naGV*bG8=\n-----END CERTIFICATE-----\n"},
      {"bad padding", "-----BEGIN CERTIFICATE-----\naGVsbG8\n-----END CERTIFICATE-----\n"},
      {"data after padding", "-----BEGIN CERTIFICATE-----\naGVsbG8=aGVs\n-----END CERTIFICATE-----\n"},
      {"other END type", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END KEY-----\n"},
      {"no END", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n"},
      {"BEGIN inside a line", "x-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"},
      {"BEGIN line without dashes", "-----BEGIN CERTIFICATE\naGVsbG8=\n-----END CERTIFICATE-----\n"},
  };
  const std::string good = "-----BEGIN GOOD-----\nb2s=\n-----END GOOD-----\n";
  for (const Case& c : cases) {
    auto blocks = ParsePemBlocks(c.broken + good);
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    EXPECT_EQ(blocks[0].type, "GOOD") << c.name;
    EXPECT_EQ(blocks[0].der, "ok") << c.name;
  }
}

TEST(Pem, KeyBlockTypes) {
  EXPECT_TRUE(server::IsPrivateKeyBlockType("PRIVATE KEY"));
  EXPECT_TRUE(server::IsPrivateKeyBlockType("RSA PRIVATE KEY"));
  EXPECT_TRUE(server::IsPrivateKeyBlockType("EC PRIVATE KEY"));
  EXPECT_TRUE(server::IsPrivateKeyBlockType("ENCRYPTED PRIVATE KEY"));
  EXPECT_FALSE(server::IsPrivateKeyBlockType("RSAPRIVATE KEY"));
  EXPECT_FALSE(server::IsPrivateKeyBlockType("PRIVATE KEYS"));
  EXPECT_FALSE(server::IsPrivateKeyBlockType("EC PARAMETERS"));
  EXPECT_FALSE(server::IsPrivateKeyBlockType("CERTIFICATE"));
}

} // namespace
