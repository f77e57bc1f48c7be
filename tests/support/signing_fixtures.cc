#include "tests/support/signing_fixtures.h"

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace testing_support {

TestPki::TestPki(std::string dir) : dir_(std::move(dir)) {}

namespace {

// The PKI is kept beside the test programs and shared by every test process
// of the build (ctest runs each test in a process of its own): made once under
// a lock, in a folder named after the script's content so that a changed
// script makes a fresh one.
std::string MakeSharedPki() {
  namespace fs = std::filesystem;
  const std::string script = PathJoin(SourceDir(), "tests/support/make_test_pki.sh");
  const std::string dir =
      PathJoin(TestProgramDir(), "test-pki-" + std::to_string(std::hash<std::string>{}(ReadFile(script))));
  if (FileExists(PathJoin(dir, "complete"))) return dir;

  ScopedFileLock lock(dir + ".lock");
  if (!FileExists(PathJoin(dir, "complete"))) {
    // Under the lock no other process makes it at the same time; a folder
    // left by one that died halfway is made again.
    const std::string work = dir + ".tmp";
    fs::remove_all(FsPath(work));
    RunResult r = RunProgram({"sh", script, work});
    if (r.exit_code != 0) throw std::runtime_error("make_test_pki.sh failed: " + r.out + r.err);
    WriteFile(PathJoin(work, "complete"), "");
    fs::remove_all(FsPath(dir));
    fs::rename(FsPath(work), FsPath(dir));
  }
  return dir;
}

}  // namespace

const TestPki& TestPki::Get() {
  static const TestPki pki(MakeSharedPki());
  return pki;
}

std::string TestPki::Sign(const std::string& in, const std::string& out, const std::string& name,
                          const std::string& hash, bool nest) const {
  const std::string certs = name == "self" ? Certificate("self") : PathJoin(dir_, name + "-chain.pem");
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", certs, "-key", PathJoin(dir_, name + ".key"),
                                   "-h", hash, "-in", in, "-out", out};
  if (nest) argv.push_back("-nest");
  RunResult r = RunProgram(argv);
  if (r.exit_code == 0 && FileExists(out)) return std::string();
  return "osslsigncode sign failed (" + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
}

std::string DevelopmentRoot() { return PathJoin(ToolDir(), "dev-root.pem"); }

void WriteTrustBundle(const std::string& out, const std::vector<std::string>& pems) {
  std::string bundle;
  for (const std::string& pem : pems) bundle += ReadFile(pem);
  WriteFile(out, bundle);
}

std::string UnsignedPeFile(bool pe32_plus) {
  PeSpec spec;
  spec.pe32_plus = pe32_plus;
  spec.machine = pe32_plus ? 0x8664 : 0x014c;
  PeVersionInfo version;
  version.fixed_version[0] = 1;
  version.string_tables.push_back({0x0409, 1200, {{u"FileVersion", u"1.0.0.0"}}});
  spec.version = version;
  spec.sections.push_back({".data", RandomBytes(3000, 7)});
  return BuildPe(spec).bytes;
}

bool OsslsigncodeAccepts(const std::string& path, const std::string& ca_file) {
  RunResult r = RunProgram({"osslsigncode", "verify", "-CAfile", ca_file, "-in", path});
  return r.exit_code == 0;
}

}  // namespace testing_support
