/*
 * Tests LoadEnvFile, which reads a file, parses it and sets its assignments in the process
 * environment, leaving variables that already exist untouched. It also tests Setting, which reads
 * a variable back and returns an empty string for an unset one. Every test gets its own temporary
 * directory and writes the file there as .env. Variable names are derived from the test name, so
 * tests do not share environment state. TearDown unsets every name handed out and then removes the
 * directory.
 */
#include "envfile/envfile.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace envfile {
namespace {

using namespace std::string_literals;

// A scratch directory for environment files; unsets the variables a test names.
class LoadEnvFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "envfile_test_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable buffer, and ASSERT
    // ends the test if the directory cannot be made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    for (const auto& name : names_) {
      ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  // A variable name unique to this test; unset before and after it.
  // Upper case, so that references can name it.
  std::string Var(const std::string& suffix) {
    std::string name =
        "ENVFILE_TEST_" +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + suffix;
    for (char& c : name) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ::unsetenv(name.c_str());
    names_.push_back(name);
    return name;
  }

  std::string WriteFile(const std::string& contents) {
    std::string path = (dir_ / ".env").string();
    // Binary mode writes NUL and CR bytes exactly as given, and the temporary stream is flushed
    // and closed at the end of the statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
  std::vector<std::string> names_;
};

TEST_F(LoadEnvFileTest, SetsAssignmentsAndSettingReadsThem) {
  std::string a = Var("A");
  std::string b = Var("B");
  std::string unset = Var("UNSET");
  ASSERT_TRUE(LoadEnvFile(WriteFile(a + "=1\nexport " + b + "=\"two words\"\n")));
  EXPECT_EQ(Setting(a.c_str()), "1");
  EXPECT_EQ(Setting(b.c_str()), "two words");
  EXPECT_EQ(Setting(unset.c_str()), "");
}

TEST_F(LoadEnvFileTest, EnvironmentWinsEvenWhenEmptyAndReferencesReadTheFile) {
  std::string a = Var("A");
  std::string b = Var("B");
  std::string empty = Var("EMPTY");
  ::setenv(a.c_str(), "env", 1);
  ::setenv(empty.c_str(), "", 1);
  // B's reference resolves to the file's own value of A ("file") rather than the environment's
  // "env". EMPTY keeps its empty value even though it is set.
  ASSERT_TRUE(LoadEnvFile(WriteFile(a + "=file\n" + b + "=$" + a + "\n" + empty + "=file\n")));
  EXPECT_EQ(Setting(a.c_str()), "env");
  EXPECT_EQ(Setting(b.c_str()), "file");
  const char* emptyValue = std::getenv(empty.c_str());
  ASSERT_NE(emptyValue, nullptr);
  EXPECT_STREQ(emptyValue, "");
}

TEST_F(LoadEnvFileTest, TrailingBlanksOfUnquotedValueAreDropped) {
  std::string tls = Var("ENABLE_TLS");
  ASSERT_TRUE(LoadEnvFile(WriteFile(tls + "=true   \r\n")));
  EXPECT_EQ(Setting(tls.c_str()), "true");
}

TEST_F(LoadEnvFileTest, UnholdableAssignmentsAreSkippedAndTheRestApplies) {
  std::string nul = Var("NUL");
  std::string after = Var("AFTER");
  // The two nameless lines, the value holding a NUL (the s suffix keeps the NUL in the text) and
  // the trailing "lone" are all skipped without failing the load.
  std::string text = "=no name\n: no name either\n" + nul + "=\"a\0b\"\n"s + after + "=ok\nlone";
  ASSERT_TRUE(LoadEnvFile(WriteFile(text)));
  EXPECT_EQ(std::getenv(nul.c_str()), nullptr);
  EXPECT_EQ(Setting(after.c_str()), "ok");
}

TEST_F(LoadEnvFileTest, EmptyOrCommentOnlyFileLoads) {
  for (const std::string text : {"", "\n\n", "# only\n  # comments\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(LoadEnvFile(WriteFile(text)));
  }
}

TEST_F(LoadEnvFileTest, SyntaxErrorSetsNothing) {
  std::string first = Var("FIRST");
  std::string error;
  // The parse fails before anything is applied, so FIRST stays unset even though its line was
  // valid.
  EXPECT_FALSE(LoadEnvFile(WriteFile(first + "=1\nlone\n"), &error));
  EXPECT_EQ(error, "unexpected character \"\\n\" in variable name near \"lone\\n\"");
  EXPECT_EQ(std::getenv(first.c_str()), nullptr);
  // Without an error pointer the failure is still reported.
  EXPECT_FALSE(LoadEnvFile(WriteFile(first + "=\"open\n")));
  EXPECT_EQ(std::getenv(first.c_str()), nullptr);
}

TEST_F(LoadEnvFileTest, MissingOrUnreadableFileFails) {
  std::string error;
  EXPECT_FALSE(LoadEnvFile((dir_ / "absent").string(), &error));
  // Errors take the form "<operation> <path>: <lower-case reason>".
  EXPECT_EQ(error, "open " + (dir_ / "absent").string() + ": no such file or directory");

  EXPECT_FALSE(LoadEnvFile(dir_.string(), &error));
  EXPECT_EQ(error, "read " + dir_.string() + ": is a directory");

  // The unreadable-file check is skipped for root, whose access is not limited by mode bits.
  if (::geteuid() != 0) {
    std::string path = WriteFile("A=1\n");
    ::chmod(path.c_str(), 0);
    EXPECT_FALSE(LoadEnvFile(path, &error));
    EXPECT_EQ(error, "open " + path + ": permission denied");
  }
}

TEST_F(LoadEnvFileTest, RelativeNameIsTakenFromTheWorkingDirectory) {
  std::string a = Var("A");
  WriteFile(a + "=relative\n");
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  bool loaded = LoadEnvFile(".env");
  // The working directory is restored before the assertion, so a failed load cannot leave the
  // process inside a directory that TearDown deletes.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Setting(a.c_str()), "relative");
}

} // namespace
} // namespace envfile
