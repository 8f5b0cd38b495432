/*
 * Tests the table that maps a file extension, including its leading dot, to a Content-Type: its
 * built-in entries, tables built by BuildContentTypeTableForTest from a list of glob files and a
 * list of type-list files, and FileExtension. Lookup returns an empty string when nothing matches.
 */
#include "fileserver/content_types.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

using fileserver::BuildContentTypeTableForTest;

TEST(ContentTypes, BuiltInEntriesAndCaseFallback) {
  fileserver::ContentTypeTable table;
  EXPECT_EQ(table.Lookup(".html"), "text/html; charset=utf-8");
  // A mismatched case falls back to the lower-case entry, and text types come back with ";
  // charset=utf-8" appended.
  EXPECT_EQ(table.Lookup(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(table.Lookup(".Png"), "image/png");
  EXPECT_EQ(table.Lookup(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(table.Lookup(""), "");
  EXPECT_EQ(table.Lookup(".unknown"), "");
  EXPECT_EQ(table.Lookup("." + std::string(100, 'X')), "");
}

// Only the first glob file that opens is read: "missing" is passed over, and "other-globs2" as
// well as the type list are ignored (".other" and ".fb" stay empty). Only literal "*.<ext>" globs
// are taken, and an existing entry is never replaced. A type that already carries parameters, like
// the one for ".lat", keeps them instead of getting a charset.
TEST(ContentTypes, Globs2FirstOpenedFileOnly) {
  fileservertest::TempDir dir;
  dir.Write("globs2",
            "# comment:text/x-comment:*.cmt\n"
            "50:text/x-c:*.c\n"
            "50:text/x-csrc:*.c\n"    // earlier line wins
            "50:image/x-mine:*.png\n" // built-in wins
            "50:text/x-cs:*.CS:cs\n"  // flags after the glob
            "50:text/plain; charset=latin1:*.lat\n"
            ":text/x-noweight:*.nw\n" // empty weight
            "50:text/x-short:*.\n"    // glob too short
            "50:text/x-q:*.a?b\n"
            "50:text/x-star:*.a*\n"
            "50:text/x-br:*.a[b]\n"
            "50:text/x-prefix:README\n" // not "*."
            "50:bad type:*.bad\n"       // does not parse
            "50:application/x-two\n");  // two fields
  dir.Write("other-globs2", "50:text/x-other:*.other\n");
  dir.Write("mime.types", "application/x-fallback fb\n");
  std::string globs[] = {dir.Join("missing"), dir.Join("globs2"), dir.Join("other-globs2")};
  std::string mimeTypes[] = {dir.Join("mime.types")};
  auto table = BuildContentTypeTableForTest(globs, mimeTypes);
  EXPECT_EQ(table->Lookup(".c"), "text/x-c; charset=utf-8");
  EXPECT_EQ(table->Lookup(".png"), "image/png");
  EXPECT_EQ(table->Lookup(".CS"), "text/x-cs; charset=utf-8");
  EXPECT_EQ(table->Lookup(".lat"), "text/plain; charset=latin1");
  for (const char* ext :
       {".cmt", ".nw", ".", ".a?b", ".a*", ".a[b]", "README", ".bad", ".other", ".fb"}) {
    EXPECT_EQ(table->Lookup(ext), "") << ext;
  }
}

// With no glob file opening, every type-list file is read in order and later ones replace earlier
// ones, built-in entries included. Whole-line comments, lines with a type but no extension and
// malformed types add nothing, and a '#' in mid-line ends the line.
TEST(ContentTypes, MimeTypesFilesWhenNoGlobs2Opens) {
  fileservertest::TempDir dir;
  dir.Write("first.types",
            "# a comment line\n"
            "text/x-one\tone uno\n"
            "image/x-mine   png  # a comment: ignored\n" // replaces the built-in entry
            "application/x-lonely\n"
            "#application/x-hidden hidden\n"
            "bad//type bad\n");
  dir.Write("second.types", "application/x-second one\n");
  std::string globs[] = {dir.Join("missing-globs2")};
  std::string mimeTypes[] = {dir.Join("first.types"), dir.Join("missing.types"),
                             dir.Join("second.types")};
  auto table = BuildContentTypeTableForTest(globs, mimeTypes);
  EXPECT_EQ(table->Lookup(".one"), "application/x-second"); // later files replace
  EXPECT_EQ(table->Lookup(".uno"), "text/x-one; charset=utf-8");
  EXPECT_EQ(table->Lookup(".png"), "image/x-mine");
  EXPECT_EQ(table->Lookup(".#"), "");
  EXPECT_EQ(table->Lookup(".comment:"), "");
  EXPECT_EQ(table->Lookup(".hidden"), "");
  EXPECT_EQ(table->Lookup(".bad"), "");
  EXPECT_EQ(table->Lookup(".html"), "text/html; charset=utf-8");
}

TEST(ContentTypes, FileExtension) {
  // Only the text from the last dot counts, and a name that starts with its only dot is entirely
  // extension.
  EXPECT_EQ(fileserver::FileExtension("index.html"), ".html");
  EXPECT_EQ(fileserver::FileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(fileserver::FileExtension("README"), "");
  EXPECT_EQ(fileserver::FileExtension(".env"), ".env");
}

} // namespace
