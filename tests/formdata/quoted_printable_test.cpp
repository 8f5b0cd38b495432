/*
 * Tests the streaming QuotedPrintableDecoder by feeding the same input in pieces of several sizes.
 * An escape, a soft break or trailing blanks can then fall across Feed calls, and the output must
 * not depend on where they split.
 */
#include <gtest/gtest.h>

#include "formdata/quoted_printable.h"

namespace {

std::string decode(std::string_view in, std::size_t piece) {
  formdata::QuotedPrintableDecoder d;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += piece) {
    d.Feed(in.substr(i, piece), out);
  }
  // Finish comes after the last piece; the "last line blanks" and "ends with =" cases depend on it
  // settling what the end of input leaves pending.
  d.Finish(out);
  return out;
}

TEST(QuotedPrintable, DecodesWhateverThePieceSize) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf=C3=A9 =3d=3D", "caf\xC3\xA9 =="},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"padded soft=  \t\r\nbreak", "padded softbreak"},
      {"trailing   \r\nnext\t\n", "trailing\r\nnext\n"},
      {"last line blanks  ", "last line blanks"},
      {"ends with =", "ends with "},
      {"bad =zz and =4", "bad =zz and =4"},
      {"=\r\n", ""},
      {"a\r\n\r\nb", "a\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      EXPECT_EQ(decode(c.in, piece), c.want) << c.in << " piece " << piece;
    }
  }
}

TEST(QuotedPrintable, DecodesLinesLongerThanWhatIsHeld) {
  std::string in;
  std::string want;
  // 20000 copies of "x=41" make one 80000-byte line decoding to "xA" each. The blanks before the
  // final line break must still be dropped at every piece size.
  for (int i = 0; i < 20000; ++i) {
    in += "x=41";
    want += "xA";
  }
  in += "  \r\nend";
  want += "\r\nend";
  for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{100000}}) {
    EXPECT_EQ(decode(in, piece), want) << piece;
  }
}

} // namespace
