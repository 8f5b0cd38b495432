/*
 * Tests ParseEnv, which turns environment-file text into an ordered Assignments table of name and
 * value pairs and reports failure through an error string. parseOk expects success and returns the
 * table. lookup scans the table for a name and returns nullopt when it is absent, so a missing
 * name can be told apart from an empty value. Table-driven cases put "B=1\n" first so that
 * references have a value to expand. The error cases seed the table with a KEEP entry to show that
 * a failed parse leaves it unchanged.
 */
#include "envfile/env_parser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace envfile {
namespace {

using namespace std::string_literals;

// Uses EXPECT rather than ASSERT, so on failure the caller still gets whatever the table holds,
// and the streamed error text appears only in the failure message.
Assignments parseOk(std::string_view text) {
  Assignments table;
  std::string error;
  EXPECT_TRUE(ParseEnv(text, table, error)) << "error: " << error;
  return table;
}

// Returns the value of the first entry with that name; the tests expect a later assignment to
// replace the earlier one in place, so a successful parse holds each name once.
std::optional<std::string> lookup(const Assignments& table, std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// One statement, the name to look up after parsing it, and the value expected for that name.
struct AcceptedCase {
  std::string text;
  std::string name;
  std::string value;
};

// Each line follows "B=1\n", so that references to B have a value to find.
TEST(ParseEnvTest, AcceptsDocumentedLines) {
  // A few cases mark the boundaries: "export" is a prefix only when blanks follow it, a '#' starts
  // a comment only after a blank and not at the very start of a value, "\t" in double quotes just
  // loses its backslash, and "$b" stays literal because a lower-case letter does not start a
  // reference.
  const AcceptedCase cases[] = {
      {"A=1", "A", "1"},
      {"export A=1", "A", "1"},
      {"export\t \tA=1", "A", "1"},
      {"exportA=1", "exportA", "1"},
      {"export=1", "export", "1"},
      {"A: 1", "A", "1"},
      {"A = 1 \t ", "A", "1"},
      {"MY KEY=1", "MY KEY", "1"},
      {"A.b=1", "A.b", "1"},
      {"lower_case=1", "lower_case", "1"},
      {"A=", "A", ""},
      {"A=\n", "A", ""},
      {"A=b=c", "A", "b=c"},
      {"A=a b # note", "A", "a b"},
      {"A=a#b", "A", "a#b"},
      {"A=x # y # z", "A", "x # y"},
      {"A= # note", "A", "# note"},
      {"A=a\t#note", "A", "a"},
      {"A='a $B \\n'", "A", "a $B \\n"},
      {"A='a\\'b'", "A", "a\\'b"},
      {"A=\"a\\nb\"", "A", "a\nb"},
      {"A=\"a\\rb\"", "A", "a\rb"},
      {"A=\"a\\tb\"", "A", "atb"},
      {"A=\"a\\\\b\"", "A", "a\\b"},
      {"A=\"a\\\"b\"", "A", "a\"b"},
      {"A=\"$B-x\"", "A", "1-x"},
      {"A=${B}x", "A", "1x"},
      {"A=\\$B", "A", "$B"},
      {"A=$b", "A", "$b"},
      {"A=$UNSET", "A", ""},
      {"A=\"\"", "A", ""},
      {"A=''", "A", ""},
      {"A = \"quoted\" # note", "A", "quoted"},
      {"A=\"1\"#note", "A", "1"},
      {"ENABLE_TLS=true   ", "ENABLE_TLS", "true"},
      {"ENABLE_TLS=true \t\v\f", "ENABLE_TLS", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Joining with "B=1\n" gives B the value 1 before the case's own line is read.
    Assignments table = parseOk("B=1\n" + c.text);
    EXPECT_EQ(lookup(table, c.name), c.value);
  }
}

// A closing quote ends the value, and whatever follows on the same line starts the next statement,
// even with no blank in between as in "D='x'E=y".
TEST(ParseEnvTest, QuotedValueFollowedByAnotherStatementOnTheSameLine) {
  Assignments table = parseOk("A=\"1\" C=2\nD='x'E=y");
  EXPECT_EQ(table, (Assignments{{"A", "1"}, {"C", "2"}, {"D", "x"}, {"E", "y"}}));
}

struct ReferenceCase {
  std::string value;
  std::string expected;
};

// Shows how far a reference reaches: "${B" still expands, a single "}" after "$B" is swallowed but
// a second one stays ("1}"), and the name stops at a lower-case letter ("$Bb" gives "1b").
// "$LATER" is empty because LATER is assigned only on the next line.
TEST(ParseEnvTest, ExpandsReferencesInUnquotedAndDoubleQuotedValues) {
  const ReferenceCase cases[] = {
      {"$B", "1"},      {"${B}", "1"},      {"${B", "1"},     {"$B}", "1"},       {"$B}}", "1}"},
      {"x$B$B", "x11"}, {"${}", "${}"},     {"$", "$"},       {"a$", "a$"},       {"$_B", ""},
      {"$Bb", "1b"},    {"\\${B}", "${B}"}, {"$(B)", "$(B)"}, {"\\$(B)", "$(B)"}, {"$LATER", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case runs twice, unquoted and then inside double quotes, and must give the same result
    // both ways.
    EXPECT_EQ(lookup(parseOk("B=1\nA=" + c.value + "\nLATER=2"), "A"), c.expected);
    EXPECT_EQ(lookup(parseOk("B=1\nA=\"" + c.value + "\"\nLATER=2"), "A"), c.expected);
  }
}

TEST(ParseEnvTest, ReferencesSeeOnlyEarlierAssignmentsOfTheLatestValue) {
  // A reads C before C is assigned and gets "". D sees the latest value, 2. The last line expands
  // "$C$C" to "22" and replaces C in its original place, which gives the order A, C, D.
  Assignments table = parseOk("A=$C\nC=1\nC=2\nD=${C}\nC=$C$C\n");
  EXPECT_EQ(table, (Assignments{{"A", ""}, {"C", "22"}, {"D", "2"}}));
}

// Each line doubles the value, so forty lines would ask for a terabyte: the expansion stops at
// the limit instead, in unquoted and double-quoted values alike.
TEST(ParseEnvTest, ValuesThatExpandBeyondTheLimitAreRefused) {
  // 16 bytes doubled n times is 16·2^n. The 13th line reaches exactly 131072 = 16·8192, which is
  // still allowed, and the 14th would make 262144, so the parse fails there. Even i uses the
  // unquoted form and odd i the double-quoted one.
  std::string text = "X=0123456789abcdef\n";  // 16 bytes
  for (int i = 0; i < 40; ++i) {
    text += i % 2 == 0 ? "X=$X$X\n" : "X=\"${X}${X}\"\n";
  }
  Assignments table;
  std::string error;
  EXPECT_FALSE(ParseEnv(text, table, error));
  EXPECT_EQ(error, "value longer than 131072 bytes");

  // Exactly at the limit is still a value.
  std::string exact = "X=" + std::string(65536, 'a') + "\nY=$X$X\n";
  // 65536 bytes doubled is exactly 131072. ok[1] is Y.
  Assignments ok = parseOk(exact);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1].second.size(), 131072u);
}

TEST(ParseEnvTest, UnquotedValuesKeepBackslashes) {
  // Outside quotes no escape is processed, and a backslash at the very end of the text is kept
  // too.
  EXPECT_EQ(parseOk("A=a\\nb\\\\c\\"), (Assignments{{"A", "a\\nb\\\\c\\"}}));
}

TEST(ParseEnvTest, DoubleQuotedEscapesRunInThreePasses) {
  const ReferenceCase cases[] = {
      {"a\\\\nb", "a\\nb"}, // the pair "\\" is taken before "\n" could form
      {"a\\$B", "a$B"},     // "\$" survives to the expansion, which drops the backslash
      {"a\\\\$B", "a$B"},   // "\\" becomes "\", which then escapes the reference
      {"x\\\ny", "x\ny"},   // a backslash before a line feed is dropped
      {"\\'\\q", "'q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(lookup(parseOk("B=1\nA=\"" + c.value + "\""), "A"), c.expected);
  }
}

TEST(ParseEnvTest, QuotedValuesSpanLinesAndKeepTheirLineFeeds) {
  // The '#' inside single quotes is plain text, and parsing resumes after each closing quote on
  // the following line.
  Assignments table = parseOk("A=\"line 1\nline 2\"\nB='x\n# not a comment\ny'\nC=3");
  EXPECT_EQ(table,
            (Assignments{{"A", "line 1\nline 2"}, {"B", "x\n# not a comment\ny"}, {"C", "3"}}));
}

TEST(ParseEnvTest, EscapedQuoteBeforeTheClosingQuoteKeepsTheWholeText) {
  EXPECT_EQ(lookup(parseOk("A=\"say \\\"hi\\\"\""), "A"), "say \"hi\"");
  // In single quotes an escaped quote does not close the value, yet its backslash stays in the
  // value.
  EXPECT_EQ(lookup(parseOk("A='it\\''"), "A"), "it\\'");
}

TEST(ParseEnvTest, CrLfLineEndsGiveTheSameTableAsLineFeeds) {
  std::string lf =
      "# comment\n\nexport A=1\nB = two words # note\nC=\"multi\nline\"\nD='$A'\nE=$A\n";
  std::string crlf;
  // Puts a CR before every LF, including the one inside the quoted value of C. C still comes out
  // as "multi\nline", so the CR of a CRLF is dropped inside quotes too.
  for (char c : lf) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  Assignments expected{
      {"A", "1"}, {"B", "two words"}, {"C", "multi\nline"}, {"D", "$A"}, {"E", "1"}};
  EXPECT_EQ(parseOk(lf), expected);
  EXPECT_EQ(parseOk(crlf), expected);
}

TEST(ParseEnvTest, LoneCarriageReturnIsBlankAndEndsUnquotedValue) {
  // A lone CR acts as a blank between statements.
  EXPECT_EQ(parseOk("A=1\rB=2"), (Assignments{{"A", "1"}, {"B", "2"}}));
  // A comment runs to the next line feed only.
  EXPECT_EQ(parseOk("# note\rA=1\nB=2"), (Assignments{{"B", "2"}}));
}

TEST(ParseEnvTest, CommentsAndBlankTextOnly) {
  // The last text holds only non-ASCII blanks, so it yields no statement either.
  const std::string texts[] = {
      "", "\n\n", "  \t\n", "# only a comment", "# one\n\n  # two\n", "\xC2\xA0\xE3\x80\x80\n"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseOk(text).empty());
  }
}

TEST(ParseEnvTest, LaterAssignmentReplacesEarlierInFirstPlace) {
  // A keeps its first position and takes the value 3.
  EXPECT_EQ(parseOk("A=1\nB=2\nA=3"), (Assignments{{"A", "3"}, {"B", "2"}}));
}

TEST(ParseEnvTest, StatementsWithoutNameGiveEmptyName) {
  EXPECT_EQ(parseOk("=x\nA=1"), (Assignments{{"", "x"}, {"A", "1"}}));
  EXPECT_EQ(parseOk(": y"), (Assignments{{"", "y"}}));
  // A last line without separator and without a line feed is a value without a name.
  EXPECT_EQ(parseOk("A=1\nword"), (Assignments{{"A", "1"}, {"", "word"}}));
  EXPECT_EQ(parseOk("A=1\nexport"), (Assignments{{"A", "1"}, {"", "export"}}));
  // "junk" stands at the end of the text without a line feed, so it becomes a nameless value; the
  // same text with a trailing line feed is a syntax error among the error cases.
  EXPECT_EQ(parseOk("A=\"1\" junk"), (Assignments{{"A", "1"}, {"", "junk"}}));
}

TEST(ParseEnvTest, NamesAreScannedByteByByteAsIso88591) {
  // "é" in UTF-8 is the two ISO 8859-1 letters 0xC3 0xA9... of which 0xA9 "©" is no letter.
  Assignments table;
  std::string error;
  EXPECT_FALSE(ParseEnv("caf\xC3\xA9=1", table, error));
  // The offending byte is shown re-encoded as UTF-8, while the "near" text repeats the input bytes
  // from the start of the name unchanged.
  EXPECT_EQ(error, "unexpected character \"\xC2\xA9\" in variable name near \"caf\xC3\xA9=1\"");

  EXPECT_EQ(lookup(parseOk("\xE9t\xE9\xAA\xB2=1"), "\xE9t\xE9\xAA\xB2"), "1");
  // The single bytes 0x85 and 0xA0 are blanks inside a name.
  EXPECT_EQ(lookup(parseOk("MY\x85KEY\xA0X=1"), "MY\x85KEY\xA0X"), "1");
  // Trailing white space is trimmed as UTF-8: 0xC2 0xA0 is U+00A0.
  EXPECT_EQ(parseOk("A\xC2\xA0 =1"), (Assignments{{"A", "1"}}));
}

TEST(ParseEnvTest, UnicodeBlanksAroundValuesAndStatements) {
  // Blanks before the statement and on both sides of the value are trimmed, including multi-byte
  // ones.
  EXPECT_EQ(parseOk("\xC2\xA0\xE2\x80\x83 A=\xC2\xA0x\xC2\x85\n"), (Assignments{{"A", "x"}}));
  // A non-ASCII blank before '#' starts a comment just as a space or tab does.
  EXPECT_EQ(parseOk("A=a\xC2\xA0#note"), (Assignments{{"A", "a"}}));
  // A NUL byte is kept in the value; the loader decides what to do with it.
  EXPECT_EQ(parseOk("A=a\0b"s), (Assignments{{"A", "a\0b"s}}));
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// The "near" text runs from the start of the failing statement to the end of the input. Control
// and non-ASCII characters appear there as escapes; "A\r\n" reports the same as "A\n" because the
// CR of a CRLF is dropped. "export " alone is rejected outright, while "export " followed by a
// line fails on the line feed.
TEST(ParseEnvTest, SyntaxErrorsLeaveTheTableUntouched) {
  const ErrorCase cases[] = {
      {"A-B=1", "unexpected character \"-\" in variable name near \"A-B=1\""},
      {"OK=1\nA\n", "unexpected character \"\\n\" in variable name near \"A\\n\""},
      {"A\r\n", "unexpected character \"\\n\" in variable name near \"A\\n\""},
      {"\"A\"=1", "unexpected character \"\\\"\" in variable name near \"\\\"A\\\"=1\""},
      {"A$=1", "unexpected character \"$\" in variable name near \"A$=1\""},
      {"a/b=1", "unexpected character \"/\" in variable name near \"a/b=1\""},
      {"'A'=1", "unexpected character \"'\" in variable name near \"'A'=1\""},
      {"A=\"open\nB=1\n", "unterminated quoted value \"open"},
      {"A='open", "unterminated quoted value 'open"},
      {"A=\"1\" junk\n", "unexpected character \"\\n\" in variable name near \"junk\\n\""},
      {"A=\"x\\\\\"", "unterminated quoted value \"x\\\\\""},
      {"\xEF\xBB\xBF"
       "A=1",
       "unexpected character \"\xC2\xBB\" in variable name near \"\\ufeffA=1\""},
      {"export ", "zero length string"},
      {"A=1\nexport \t ", "zero length string"},
      {"export \nA=1", "unexpected character \"\\n\" in variable name near \"\\nA=1\""},
      {"A\x01=1", "unexpected character \"\\x01\" in variable name near \"A\\x01=1\""},
      {"A\x80=1", "unexpected character \"\\u0080\" in variable name near \"A\\x80=1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Seeded with KEEP so that any write by a failing parse would show up in the final comparison.
    Assignments table{{"KEEP", "me"}};
    std::string error;
    EXPECT_FALSE(ParseEnv(c.text, table, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(table, (Assignments{{"KEEP", "me"}}));
  }
}

} // namespace
} // namespace envfile
