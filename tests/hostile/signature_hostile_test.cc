// Certificate tables that point outside the file, through
// "setupmender-admin signature FILE": every one is refused with a non-zero
// code and exit status 1, never a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/trust_anchors.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TestPki;
using testing_support::WriteFile;

// Copies the bytes out because a field in the string need not be aligned for a uint32_t. Nothing
// checks the range: at + 4 must not exceed s.size().
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Overwrites four bytes in place, so the string keeps its length and every later offset stays
// valid.
void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// The parameter picks the PE format: true builds a PE32+ file, false a PE32 one.
class SignatureHostile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    if (!testing_support::FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
    anchors_.Set({TestPki::Get().Certificate("root"), dev_root});
    WriteFile(dir_.Join("unsigned.exe"), testing_support::UnsignedPeFile(GetParam()));
    ASSERT_EQ(TestPki::Get().Sign(dir_.Join("unsigned.exe"), dir_.Join("signed.exe"), "publisher"), "");
    signed_ = ReadFile(dir_.Join("signed.exe"));
    // Data directory entry 4 (the certificate table): file offset and size.
    const size_t optional = Get32(signed_, 0x3C) + 24;
    // The 24 skipped above are the 4-byte PE signature and the 20-byte file header. The
    // directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, at 8 bytes
    // each, so entry 4 lies at 128 or 144.
    directory_ = optional + (GetParam() ? 112 : 96) + 4 * 8;
    table_ = Get32(signed_, directory_);
    table_size_ = Get32(signed_, directory_ + 4);
    ASSERT_GT(table_, 0u);
    // The cases count on the table ending the file: only then does any growth of its size run past
    // the end.
    ASSERT_EQ(size_t(table_) + table_size_, signed_.size());
  }

  RunResult Signature(const std::string& bytes) {
    WriteFile(dir_.Join("check.exe"), bytes);
    std::vector<std::string> env = anchors_.Environment();
    env.insert(env.end(), {"SETUPMENDER_REGISTRY_DIR=" + dir_.Join("reg"), "XDG_DATA_HOME=" + dir_.Join("xdg"),
                           "XDG_RUNTIME_DIR=" + dir_.path()});
    return testing_support::RunProgram(
        {testing_support::ToolProgram("setupmender-admin"), "signature", dir_.Join("check.exe")}, env);
  }

  // Patches a copy, so signed_ stays intact as the base of the next case.
  std::string WithDirectory(uint32_t offset, uint32_t size) const {
    std::string bytes = signed_;
    Put32(bytes, directory_, offset);
    Put32(bytes, directory_ + 4, size);
    return bytes;
  }

  // The first four bytes of the table are the length field of its first certificate entry, which
  // counts the entry's own 8-byte header.
  std::string WithCertificateLength(uint32_t length) const {
    std::string bytes = signed_;
    Put32(bytes, table_, length);
    return bytes;
  }

  TempDir dir_;
  testing_support::TrustAnchors anchors_{dir_};
  std::string signed_;
  size_t directory_ = 0;
  // For the certificate table the directory holds a plain file offset, not a virtual address, so
  // table_ indexes signed_ directly.
  uint32_t table_ = 0, table_size_ = 0;
};

TEST_P(SignatureHostile, TablesOutsideTheFileAreRefused) {
  // The untouched file has to pass first; otherwise the refusals below could come from the signing
  // setup rather than from the tables.
  RunResult intact = Signature(signed_);
  ASSERT_EQ(intact.exit_code, 0) << intact.err;
  ASSERT_EQ(intact.out.substr(0, intact.out.find('\n') + 1), "0\n");  // the code, then the verdict

  const uint32_t size = static_cast<uint32_t>(signed_.size());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"table starts past the end", WithDirectory(size + 0x1000, table_size_)},
      {"table starts at the end", WithDirectory(size, table_size_)},
      {"table runs past the end", WithDirectory(table_, table_size_ + 0x10000)},
      {"offset and size wrap around 32 bits", WithDirectory(0xFFFFFFF8u, 0x10)},
      {"size wraps around 32 bits", WithDirectory(table_, 0xFFFFFFFFu)},
      {"table inside the headers", WithDirectory(0x40, table_size_)},
      {"entry longer than the table", WithCertificateLength(table_size_ + 8)},
      {"entry length near 4 GiB", WithCertificateLength(0xFFFFFFF0u)},
      {"entry shorter than its header", WithCertificateLength(4)},
      {"file cut inside the table", signed_.substr(0, table_ + table_size_ / 2)},
      {"file cut inside the entry header", signed_.substr(0, table_ + 4)},
  };
  // In the wrapping cases a 32-bit sum looks harmless: 0xFFFFFFF8 + 0x10 gives 8, and table_ +
  // 0xFFFFFFFF gives table_ - 1. Both would pass an end-of-file check done in 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Signature(c.bytes);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ASSERT_FALSE(r.out.empty());
    // std::stoi reads the number on the first line and stops at the newline. It throws when the
    // output does not start with a number, which also fails the test.
    EXPECT_NE(std::stoi(r.out), 0) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// Bool() yields false and true, so the test runs once for each format, and the lambda supplies the
// readable suffix.
INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, SignatureHostile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pe32Plus" : "Pe32"; });

}  // namespace
