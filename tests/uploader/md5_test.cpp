// MD5 against the test suite of RFC 1321, in one piece and in uneven
// pieces, and which ETags count as plain digests.
#include "uploader/md5.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexmoor::uploader {
namespace {

TEST(Md5Test, MatchesTheRfc1321SuiteWholeAndInPieces) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) {
    EXPECT_EQ(md5_hex(text), digest) << text;
    Md5 pieces;
    for (std::size_t at = 0; at < text.size(); at += 3)
      pieces.update(text.data() + at, std::min<std::size_t>(3, text.size() - at));
    EXPECT_EQ(pieces.finish_hex(), digest) << text;
  }
  // Lengths around the 56- and 64-byte padding edges, fed a byte at a time.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
    const std::string text(length, 'q');
    Md5 bytes;
    for (char c : text) bytes.update(&c, 1);
    EXPECT_EQ(bytes.finish_hex(), md5_hex(text)) << length;
  }
  // A million bytes in one call, and the same object reused after finishing.
  Md5 large;
  const std::string million(1'000'000, 'a');
  large.update(million.data(), million.size());
  EXPECT_EQ(large.finish_hex(), "7707d6ae4e027c70eea2a935c2296f21");
  large.reset();
  large.update("abc", 3);
  EXPECT_EQ(large.finish_hex(), "900150983cd24fb0d6963f7d28e17f72");
  Md5 reused;
  reused.update("junk", 4);
  reused.reset();
  reused.update("abc", 3);
  EXPECT_EQ(reused.finish_hex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, OnlyThirtyTwoHexDigitsArePlainDigestEtags) {
  EXPECT_TRUE(is_md5_etag("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(is_md5_etag("900150983CD24FB0D6963F7D28E17F72"));
  for (const char* other : {"", "900150983cd24fb0d6963f7d28e17f72-3", "900150983cd24fb0d6963f7d28e17f7",
                            "900150983cd24fb0d6963f7d28e17f7g", "etag-/bucket/movie.mp4"}) {
    EXPECT_FALSE(is_md5_etag(other)) << other;
  }
}

}  // namespace
}  // namespace vexmoor::uploader
