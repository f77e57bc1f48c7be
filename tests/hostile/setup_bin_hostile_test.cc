// Damaged installers and hostile places for the bin, through the built
// program and the real archive library: each run fails with exit status 1 and
// an ERROR line, and the bin path never holds a partial bin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostile/hostile_support.h"
#include "tests/support/nsis_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ErrorLines;
using testing_support::FileExists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

constexpr char kPrevious[] = "the previous bin";

class SetupBinHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::NsisSpec spec;
    spec.compressor = "/SOLID lzma";
    // Incompressible payload, so the installer and its bin are large enough
    // to cut inside the data and to overflow a small disk.
    spec.items = {{"app\\first.dat", RandomBytes(150000, 1)}, {"app\\second.dat", RandomBytes(150000, 2)}};
    std::filesystem::create_directories(dir_.Join("work"));
    setup_ = dir_.Join("setup.exe");
    ASSERT_EQ(testing_support::BuildNsisInstaller(dir_.Join("work"), spec, setup_), "");
    bytes_ = ReadFile(setup_);
    first_header_ = bytes_.find("NullsoftInst");
    ASSERT_NE(first_header_, std::string::npos);
  }

  static RunResult GenBin(const std::string& setup, const std::string& bin) {
    return testing_support::RunProgram(
        {testing_support::ToolProgram("setupmender"), "--action=genbin", "--setup=" + setup, "--bin=" + bin});
  }

  TempDir dir_;
  std::string setup_, bytes_;
  size_t first_header_ = 0;
};

TEST_F(SetupBinHostile, CutAndDamagedInstallersFailAndKeepThePreviousBin) {
  std::string flipped_magic = bytes_;
  flipped_magic[first_header_ + 3] ^= 0x20;
  const struct {
    const char* name;
    std::string bytes;
    const char* first_error;
  } cases[] = {
      {"cut inside the first header", bytes_.substr(0, first_header_ + 10), "nsis_extractor.cc: Open archive failed"},
      {"cut inside the second item", bytes_.substr(0, bytes_.size() - 50000), "archive_callback.cc: Extract Error:"},
      {"cut inside the first item", bytes_.substr(0, first_header_ + 100000), "archive_callback.cc: Extract Error:"},
      {"cut near the end", bytes_.substr(0, bytes_.size() - 200), "archive_callback.cc: Extract Error:"},
      {"stub only", bytes_.substr(0, first_header_ - 8), "nsis_extractor.cc: Open archive failed"},
      {"damaged magic", flipped_magic, "nsis_extractor.cc: Open archive failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.Join("damaged.exe"), c.bytes);
    WriteFile(dir_.Join("out.bin"), kPrevious);
    RunResult r = GenBin(dir_.Join("damaged.exe"), dir_.Join("out.bin"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::vector<std::string> errors = ErrorLines(r.err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind(c.first_error, 0), 0u) << errors[0];
    EXPECT_EQ(ReadFile(dir_.Join("out.bin")), kPrevious);
    EXPECT_EQ(hostile::FilesIn(dir_.path()), (std::vector<std::string>{"damaged.exe", "out.bin", "setup.exe", "work"}));
  }
}

TEST_F(SetupBinHostile, FlippedBitsGiveAWholeBinOrNone) {
  // The NSIS data carries no checksum the archive library tests, so a flipped
  // bit may pass unnoticed (the apply action checks the bin's digest); what
  // must never happen is a crash or a partial bin.
  for (size_t i = 1; i <= 16; ++i) {
    SCOPED_TRACE(i);
    std::string flipped = bytes_;
    const size_t at = first_header_ + i * ((bytes_.size() - first_header_) / 17);
    flipped[at] ^= static_cast<char>(1u << (i % 8));
    WriteFile(dir_.Join("damaged.exe"), flipped);
    std::filesystem::remove(dir_.Join("out.bin"));
    RunResult r = GenBin(dir_.Join("damaged.exe"), dir_.Join("out.bin"));
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << r.err;
    EXPECT_EQ(FileExists(dir_.Join("out.bin")), r.exit_code == 0);
    if (r.exit_code == 0) {
      EXPECT_EQ(ReadFile(dir_.Join("out.bin")).size(), 300000u);
    }
    EXPECT_EQ(testing_support::NamesEndingWith(dir_.path(), ".partial"), std::vector<std::string>{});
  }
}

TEST_F(SetupBinHostile, FullDiskFailsTheRunAndLeavesNoBin) {
  hostile::SmallDisk disk(256);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  RunResult r = GenBin(setup_, disk.Join("out.bin"));
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> errors = ErrorLines(r.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "nsis_extractor.cc: Write bin file failed #" + disk.Join("out.bin"));
  EXPECT_TRUE(hostile::FilesIn(disk.Join("")).empty());

  // A bin that fits is written whole.
  RunResult fits = GenBin(setup_, dir_.Join("out.bin"));
  ASSERT_EQ(fits.exit_code, 0) << fits.err;
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")).size(), 300000u);
}

TEST_F(SetupBinHostile, UnwritableFolderFailsToOpenTheBin) {
  std::string why_not;
  if (!hostile::CanRunAsNobody(&why_not)) GTEST_SKIP() << why_not;
  // Root ignores permissions, so the program runs as nobody: it can read the
  // installer but not write into the folder.
  const std::string folder = dir_.Join("readonly");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(chmod(setup_.c_str(), 0644), 0);
  RunResult r = hostile::RunAsNobody({ToolDir() + "/setupmender", "--action=genbin", "--setup=" + setup_,
                                      "--bin=" + folder + "/out.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorLines(r.err),
            std::vector<std::string>{"nsis_extractor.cc: Open bin file failed #" + folder + "/out.bin"});
  EXPECT_TRUE(hostile::FilesIn(folder).empty());
}

}  // namespace
