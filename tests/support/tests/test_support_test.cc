// The shared test helpers themselves: running programs (on Windows also the
// tools of the Linux host through Wine), the environment, temporary folders
// and the parsing of diagnostic lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/nsis_fixtures.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ErrorLines;
using testing_support::FileExists;
using testing_support::FsPath;
using testing_support::HostPath;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteScriptProgram;

// A program that prints each argument in brackets on a line of its own.
std::string WriteArgsPrinter(const TempDir& dir) {
  const std::string program = dir.Join(std::string("print args") + testing_support::kExeSuffix);
  WriteScriptProgram(program, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  return program;
}

TEST(RunProgramTest, ArgumentsArriveOneForOne) {
  TempDir dir;
  const std::string program = WriteArgsPrinter(dir);
  // Each case is one argument; blanks, quotation marks and backslashes are the
  // characters a command line must protect.
  const std::vector<std::string> cases = {
      "plain", "with blank", "", "tab\there", "quote\"inside", "\"", "trailing\\", "trailing blank\\",
      "two\\\\\"marks", "C:\\a\\b", "ünïcødé 词库", "*", "$HOME"};
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), cases.begin(), cases.end());
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const std::string& c : cases) expected += "[" + c + "]\n";
  EXPECT_EQ(r.out, expected);
}

TEST(RunProgramTest, ExitCodeAndStreams) {
  TempDir dir;
  const std::string program = dir.Join(std::string("exit") + testing_support::kExeSuffix);
  WriteScriptProgram(program, "echo out; echo err >&2; exit \"$1\"\n");
  for (int code : {0, 1, 7, 255}) {
    SCOPED_TRACE(code);
    RunResult r = RunProgram({program, std::to_string(code)});
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
  }
}

TEST(RunProgramTest, LargeOutputDoesNotBlock) {
  TempDir dir;
  const std::string program = dir.Join(std::string("chatty") + testing_support::kExeSuffix);
  // Far more than a pipe holds, on both streams.
  WriteScriptProgram(program, "i=0; while [ $i -lt 20000 ]; do echo 0123456789; echo abcdefghij >&2; i=$((i+1)); done\n");
  RunResult r = RunProgram({program});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 20000u * 11);
  EXPECT_EQ(r.err.size(), 20000u * 11);
}

TEST(RunProgramTest, AddedEnvironmentReachesTheProgram) {
  TempDir dir;
  const std::string program = dir.Join(std::string("env") + testing_support::kExeSuffix);
  WriteScriptProgram(program, "printf '%s|%s' \"$SETUPMENDER_T1\" \"$SETUPMENDER_T2\"\n");
  ScopedEnv replaced("SETUPMENDER_T1", "old");
  RunResult r = RunProgram({program}, {"SETUPMENDER_T1=new value", "SETUPMENDER_T2=two"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "new value|two");
  // Without additions the program sees this process's environment.
  r = RunProgram({program});
  EXPECT_EQ(r.out, "old|");
}

TEST(RunProgramTest, MissingProgram) {
  TempDir dir;
  for (const std::string& program : {std::string("setupmender-no-such-program"), dir.Join("absent")}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(RunProgram({program}).exit_code, -1);
  }
}

// Fixture tools run on the Linux host; on Windows their path arguments are
// converted, so a file written here is read there and the other way round.
TEST(RunProgramTest, HostToolsSeeTheTestsFiles) {
  TempDir dir;
  WriteFile(dir.Join("in.txt"), "fixture bytes");
  RunResult r = RunProgram({"sh", "-c", "cat \"$1\" > \"$2\"", "sh", dir.Join("in.txt"), dir.Join("out.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.Join("out.txt")), "fixture bytes");
  // A path inside a text is given in host form explicitly.
  r = RunProgram({"sh", "-c", "cat '" + HostPath(dir.Join("in.txt")) + "'"});
  EXPECT_EQ(r.out, "fixture bytes");
  r = RunProgram({"sh", "-c", "exit 3"});
  EXPECT_EQ(r.exit_code, 3);
}

// The fixture builders run the host's makensis, python3, openssl and
// osslsigncode on files of the test's folders.
TEST(FixtureBuildersTest, InstallersArchivesAndSignatures) {
  TempDir dir;
  testing_support::NsisSpec spec;
  spec.compressor = "zlib";
  spec.items = {{"sub\\a.txt", "alpha"}};
  const std::string installer = dir.Join("setup.exe");
  ASSERT_EQ(testing_support::BuildNsisInstaller(dir.path(), spec, installer), "");
  EXPECT_EQ(ReadFile(installer).substr(0, 2), "MZ");

  const std::string zip = testing_support::BuildZip(dir.path(), {{"folder/", ""}, {"folder/b.txt", "beta"}});
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));

  const testing_support::TestPki& pki = testing_support::TestPki::Get();
  const std::string plain = dir.Join("plain.exe"), signed_file = dir.Join("signed.exe");
  WriteFile(plain, testing_support::UnsignedPeFile(true));
  ASSERT_EQ(pki.Sign(plain, signed_file, "publisher"), "");
  EXPECT_TRUE(testing_support::OsslsigncodeAccepts(signed_file, pki.Certificate("root")));
  EXPECT_FALSE(testing_support::OsslsigncodeAccepts(plain, pki.Certificate("root")));
}

TEST(ScopedEnvTest, SetsAndRestores) {
  const char* kName = "SETUPMENDER_SCOPED_ENV_TEST";
  TempDir dir;
  const std::string program = dir.Join(std::string("show") + testing_support::kExeSuffix);
  WriteScriptProgram(program, "printf '%s' \"${SETUPMENDER_SCOPED_ENV_TEST-unset}\"\n");
  ASSERT_EQ(std::getenv(kName), nullptr);
  {
    ScopedEnv outer(kName, "outer");
    EXPECT_STREQ(std::getenv(kName), "outer");
    EXPECT_EQ(RunProgram({program}).out, "outer");
    {
      ScopedEnv inner(kName);
      EXPECT_EQ(std::getenv(kName), nullptr);
      EXPECT_EQ(RunProgram({program}).out, "unset");
    }
    EXPECT_STREQ(std::getenv(kName), "outer");
    EXPECT_EQ(RunProgram({program}).out, "outer");
  }
  EXPECT_EQ(std::getenv(kName), nullptr);
  EXPECT_EQ(RunProgram({program}).out, "unset");
}

TEST(TempDirTest, FreshAndRemovedWithReadOnlyContent) {
  std::string kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    kept = a.path();
    std::filesystem::create_directories(FsPath(a.Join("sub")));
    const std::string file = testing_support::PathJoin(a.Join("sub"), "read-only");
    WriteFile(file, "x");
    std::filesystem::permissions(FsPath(file), std::filesystem::perms::owner_read);
    std::filesystem::permissions(FsPath(a.Join("sub")),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ASSERT_TRUE(FileExists(file));
  }
  EXPECT_FALSE(FileExists(kept));
}

// Shared fixtures are made by the first caller, kept for later ones, and made
// afresh into an emptied folder when what they were made from changes or an
// earlier making failed.
TEST(SharedFixturesTest, MadeOnceAndAgainWhenTheirInputsChange) {
  TempDir work;
  const std::string input = work.Join("input");
  const std::string dir = work.Join("fixtures");
  WriteFile(input, "first");
  int makes = 0;
  auto make = [&] {
    ++makes;
    WriteFile(testing_support::PathJoin(dir, "made"), ReadFile(input));
  };
  testing_support::MakeSharedFixtures(dir, {input}, make);
  testing_support::MakeSharedFixtures(dir, {input}, make);
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(ReadFile(testing_support::PathJoin(dir, "made")), "first");

  WriteFile(testing_support::PathJoin(dir, "left over"), "");
  WriteFile(input, "second, longer");
  testing_support::MakeSharedFixtures(dir, {input}, make);
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(ReadFile(testing_support::PathJoin(dir, "made")), "second, longer");
  EXPECT_FALSE(FileExists(testing_support::PathJoin(dir, "left over")));

  WriteFile(input, "third and longest");
  EXPECT_THROW(testing_support::MakeSharedFixtures(dir, {input}, [] { throw std::runtime_error("failed"); }),
               std::runtime_error);
  testing_support::MakeSharedFixtures(dir, {input}, make);
  EXPECT_EQ(makes, 3);
}

TEST(ErrorLinesTest, ParsesDiagnosticLines) {
  struct Case {
    const char* name;
    std::string err;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one", "[0102/030405.678:ERROR:tool.cc(12)] Open archive failed\n", {"tool.cc: Open archive failed"}},
      {"crlf", "[0102/030405.678:ERROR:a.cc(1)] x\r\n[0102/030405.678:ERROR:b.cc(2)] y\r\n",
       {"a.cc: x", "b.cc: y"}},
      {"no final line end", "[0102/030405.678:ERROR:a.cc(1)] x", {"a.cc: x"}},
      {"not an error line", "[0102/030405.678:FATAL:a.cc(1)] x\n", {"[0102/030405.678:FATAL:a.cc(1)] x"}},
      {"no line number", "[0102/030405.678:ERROR:a.cc()] x\n", {"[0102/030405.678:ERROR:a.cc()] x"}},
      {"plain text", "something else\n", {"something else"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorLines(c.err), c.expected);
  }
}

}  // namespace
