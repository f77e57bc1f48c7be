// The install action end to end, through the built program: a product laid out
// as a user's machine has it (product key, versioned installation folder,
// "sysmodel.bin" holding the old installer), real NSIS installers, the real
// archive library and differ, a really signed new installer, and the start of
// that installer (install_machine.h says how each build starts it and learns
// its arguments). Each failing run changes one thing of the successful one.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "base/md5.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "tests/support/container_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"
#include "tools/setupmender/tests/install_machine.h"

namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
using install_test::kLineEnd;
using platform::RegistryHive;
using testing_support::ErrorLines;
using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TempToolDir;
using testing_support::ToolProgram;
using testing_support::WriteFile;

constexpr char kOldVersion[] = "1.2.3.4";
constexpr char kNewVersion[] = "1.2.3.5";

// The keys the tool reads and writes, spelled here as the product spells them.
constexpr char16_t kProductKey[] = u"Software\\TorvaInput";
constexpr char16_t kQueueRecords[] = u"Software\\TorvaInput.store.user\\imereportrealtime\\datas";
constexpr char16_t kPatchUpgradeKey[] = u"Software\\TorvaInput.store.user\\patchupgrade";

// When started, the installers write their command line beside themselves
// and end without installing anything, with exit code 2 (NSIS's code for an
// installer its script ended), which the tool does not examine.
std::string InstallerScript(const std::string& version, const std::string& greeting) {
  return "Unicode true\n"
         "SetCompressor /SOLID lzma\n"
         "OutFile \"${OUTFILE}\"\n"
         "Name \"Sample product\"\n"
         "RequestExecutionLevel user\n"
         "InstallDir \"$LOCALAPPDATA\\SampleProduct\"\n"
         "VIProductVersion \"" + version + "\"\n"
         "VIAddVersionKey \"ProductName\" \"Sample product\"\n"
         "VIAddVersionKey \"FileVersion\" \"" + version + "\"\n"
         "Function .onInit\n"
         "  FileOpen $0 \"$EXEDIR\\" + install_test::kCommandLineRecord + "\" w\n"
         "  FileWriteUTF16LE /BOM $0 \"$CMDLINE\"\n"
         "  FileClose $0\n"
         "  Quit\n"
         "FunctionEnd\n"
         "Section\n"
         "  SetOutPath \"$INSTDIR\"\n"
         "  File \"readme.txt\"\n"
         "  File \"app.ini\"\n"
         "SectionEnd\n" +
         "; " + greeting + "\n";
}

std::string Md5OfFile(const std::string& path) { return base::MD5String(ReadFile(path)); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A signed PE image with the new installer's version, for a machine no
// current system runs (IA-64): it passes every check and cannot be started.
std::string ForeignMachineImage() {
  testing_support::PeSpec spec;
  spec.machine = 0x0200;
  spec.pe32_plus = true;
  testing_support::PeVersionInfo version;
  version.fixed_version[0] = 1;
  version.fixed_version[1] = 2;
  version.fixed_version[2] = 3;
  version.fixed_version[3] = 5;
  version.string_tables = {{0x0409, 1200, {{u"FileVersion", u"1.2.3.5"}}}};
  spec.version = version;
  spec.sections.push_back({".data", testing_support::RandomBytes(3000, 5)});
  return testing_support::BuildPe(spec).bytes;
}

// The installers and patches every run starts from. Making them takes a dozen
// program starts (under Wine most of a case's time, and every case is a test
// process of its own), so the first process of a build makes them into a
// folder beside the test programs and later processes reuse it; they are made
// again when this test program, the tool, the differ or the test PKI change.
struct Releases {
  std::string dir;
  std::string old_setup, new_setup, unsigned_new_setup, foreign_setup;
  // old setup bin to the signed / unsigned new installer / the foreign image
  std::string patch, unsigned_patch, foreign_patch;
  std::string old_bin_md5, new_md5, unsigned_new_md5, foreign_md5;

  Releases() : dir(PathJoin(testing_support::TestProgramDir(), "install_releases")) {
    old_setup = Join("setup-old.exe");
    unsigned_new_setup = Join("setup-new-unsigned.exe");
    new_setup = Join("setup-new.exe");
    foreign_setup = Join("foreign.exe");
    patch = Join("update.patch");
    unsigned_patch = Join("unsigned.patch");
    foreign_patch = Join("foreign.patch");

    const auto& pki = testing_support::TestPki::Get();
    const std::string digests_file = Join("digests.txt");
    testing_support::MakeSharedFixtures(
        dir,
        {PathJoin(testing_support::TestProgramDir(), "install_tests" + std::string(testing_support::kExeSuffix)),
         ToolProgram("setupmender"), PathJoin(testing_support::ToolDir(), "courgette64.exe"),
         pki.Certificate("publisher")},
        [&] {
          Make(pki);
          WriteFile(digests_file, Md5OfFile(Join("old.bin")) + "\n" + Md5OfFile(new_setup) + "\n" +
                                      Md5OfFile(unsigned_new_setup) + "\n" + Md5OfFile(foreign_setup) + "\n");
        });
    std::istringstream digests(ReadFile(digests_file));
    digests >> old_bin_md5 >> new_md5 >> unsigned_new_md5 >> foreign_md5;
  }

  std::string Join(const std::string& name) const { return PathJoin(dir, name); }

  void Make(const testing_support::TestPki& pki) {
    WriteFile(Join("readme.txt"), "Sample product, first release.\n");
    WriteFile(Join("app.ini"), "[app]\nmode=1\n");
    Check(testing_support::BuildInstaller(dir, InstallerScript(kOldVersion, "old"), old_setup));
    WriteFile(Join("readme.txt"), "Sample product, second release with a fix.\n");
    Check(testing_support::BuildInstaller(dir, InstallerScript(kNewVersion, "new"), unsigned_new_setup));
    Check(pki.Sign(unsigned_new_setup, new_setup, "publisher"));
    const std::string unsigned_foreign = Join("foreign-unsigned.exe");
    WriteFile(unsigned_foreign, ForeignMachineImage());
    Check(pki.Sign(unsigned_foreign, foreign_setup, "publisher"));

    Gen(new_setup, patch);
    Gen(unsigned_new_setup, unsigned_patch);
    Gen(foreign_setup, foreign_patch);
    RunResult r = RunProgram({ToolProgram("setupmender"), "--action=genbin", "--setup=" + old_setup,
                              "--bin=" + Join("old.bin")});
    if (r.exit_code != 0) throw std::runtime_error("genbin failed: " + r.err);
  }

  void Gen(const std::string& new_file, const std::string& out) {
    RunResult r = RunProgram({ToolProgram("setupmender"), "--action=gen", "--old=" + old_setup,
                              "--new=" + new_file, "--patch=" + out});
    if (r.exit_code != 0) throw std::runtime_error("gen failed: " + r.err);
  }

  static void Check(const std::string& complaint) {
    if (!complaint.empty()) throw std::runtime_error(complaint);
  }
};

// Made or found on first use.
const Releases& GetReleases() {
  static const Releases releases;
  return releases;
}

struct Event {
  std::string code;
  std::string detail;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.code << ", \"" << e.detail << "\"}";
}

// A REG_SZ value's bytes: UTF-16LE with its NUL.
std::string RegSz(const std::string& text) {
  const std::u16string wide = platform::Utf8ToUtf16(text) + u'\0';
  std::string bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string RegDword(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// One user's machine: tool folder, product key, product folder.
class Machine {
 public:
  explicit Machine(const std::string& tool_subfolder = "tool")
      : tools_(tool_subfolder), product_(home_.Join("product")), services_(home_.path(), tools_.path()) {
    tools_.AddBuilt("courgette.exe");
    UsePatch(GetReleases().patch);
    fs::create_directories(FsPath(DataFolder()));
    testing_support::WriteProductContainer(DataFolder(), ReadFile(GetReleases().old_setup));
    SetProductValue(u"", platform::kRegSz, RegSz(product_));
    SetProductValue(u"Version", platform::kRegSz, RegSz(kOldVersion));
  }

  std::string VersionFolder() const { return PathJoin(product_, kOldVersion); }
  std::string DataFolder() const { return PathJoin(VersionFolder(), "Data"); }
  std::string Container() const { return PathJoin(DataFolder(), "sysmodel.bin"); }
  const TempToolDir& tools() const { return tools_; }
  std::string Tool(const std::string& name) const { return PathJoin(tools_.path(), name); }
  const std::string& product() const { return product_; }
  install_test::MachineServices& services() { return services_; }

  // (Written rather than copied: MinGW's std::filesystem::copy_file fails
  // with "File exists" over a file of the same drive even when told to
  // overwrite it.)
  void UsePatch(const std::string& patch) const { WriteFile(Tool("update.patch"), ReadFile(patch)); }

  void SetProductValue(std::u16string_view name, uint32_t type, const std::string& data) const {
    ASSERT_EQ(registry::CreateKey(RegistryHive::kLocalMachine, kProductKey), 0u);
    ASSERT_EQ(registry::SetValue(RegistryHive::kLocalMachine, kProductKey, name, type, data), 0u);
  }
  void DeleteProductValue(std::u16string_view name) const {
    ASSERT_EQ(registry::DeleteValue(RegistryHive::kLocalMachine, kProductKey, name), 0u);
  }
  void DeleteProductKey() const { ASSERT_EQ(registry::DeleteTree(RegistryHive::kLocalMachine, kProductKey), 0u); }

  void AddEnv(const std::string& entry) { extra_env_.push_back(entry); }

  RunResult Install(const std::vector<std::string>& switches) const {
    std::vector<std::string> argv{tools_.Tool(), "--action=install"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    std::vector<std::string> env = services_.Environment();
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return RunProgram(argv, env);
  }

  // The queued outcome events, oldest first.
  std::vector<Event> Events() const {
    std::vector<platform::RegistryValue> values;
    registry::EnumValues(RegistryHive::kCurrentUser, kQueueRecords, &values);
    std::vector<std::pair<int, Event>> numbered;
    for (const platform::RegistryValue& value : values) {
      EXPECT_EQ(value.type, uint32_t(platform::kRegBinary));
      Json::Value record;
      std::istringstream json(value.data);
      json >> record;
      const Json::Value& keys = record["keys"];
      EXPECT_EQ(record["event"].asString(), "pz_tech_err");
      EXPECT_EQ(keys["pzt_name"].asString(), "patch.upgrade");
      // An empty detail leaves the member out.
      EXPECT_EQ(keys.isMember("pzt_detail"), !keys["pzt_detail"].asString().empty());
      numbered.push_back({std::stoi(platform::Utf16ToUtf8(value.name)),
                          {keys["pzt_code"].asString(), keys["pzt_detail"].asString()}});
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Event> out;
    for (auto& [n, e] : numbered) out.push_back(e);
    return out;
  }

  // The last-result code, or -1 when none is stored.
  int LastResult() const {
    platform::RegistryValue value;
    if (registry::QueryValue(RegistryHive::kCurrentUser, kPatchUpgradeKey, u"lstpatch", &value) != 0) return -1;
    EXPECT_EQ(value.type, uint32_t(platform::kRegDword));
    uint32_t code = 0;
    if (value.data.size() != sizeof code) {
      ADD_FAILURE() << "lstpatch holds " << value.data.size() << " bytes";
      return -1;
    }
    std::memcpy(&code, value.data.data(), sizeof code);
    return static_cast<int>(code);
  }

  bool PatchUpgradeKeyExists() const {
    return registry::KeyExists(RegistryHive::kCurrentUser, kPatchUpgradeKey) == 0;
  }

  // The arguments the new installer was started with; empty when it was not.
  std::vector<std::string> Started() const { return services_.Started(); }

 private:
  TempDir home_;
  TempToolDir tools_;
  std::string product_;
  install_test::MachineServices services_;
  std::vector<std::string> extra_env_;
};

std::vector<std::string> GoodSwitches() {
  const Releases& r = GetReleases();
  return {std::string("--oldv=") + kOldVersion, "--oldhash=" + r.old_bin_md5,
          std::string("--newv=") + kNewVersion, "--newhash=" + r.new_md5, "--extra=/S"};
}

// Replaces the switch named like `replacement` ("--name=value"), or drops it
// when the replacement has no "=".
std::vector<std::string> With(std::vector<std::string> switches, const std::string& replacement) {
  std::string name = replacement.substr(0, replacement.find('='));
  std::erase_if(switches, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
  if (replacement.find('=') != std::string::npos) switches.push_back(replacement);
  return switches;
}

TEST(InstallTest, SuccessRebuildsChecksAndStartsTheNewInstaller) {
  Machine machine("tool folder with blanks");
  RunResult r = machine.Install(GoodSwitches());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\"" + machine.Tool("courgette.exe") + "\" -apply \"" + machine.Tool("setup_old.exe.bin") +
                       "\" \"" + machine.Tool("update.patch") + "\" \"" + machine.Tool("setup_new.exe") + "\"" +
                       kLineEnd);
  EXPECT_EQ(ReadFile(machine.Tool("setup_new.exe")), ReadFile(GetReleases().new_setup));
  EXPECT_EQ(ReadFile(machine.Tool("setup_old.exe")), ReadFile(GetReleases().old_setup));
  EXPECT_EQ(machine.Started(), (std::vector<std::string>{machine.Tool("setup_new.exe"), "/NOMUTEX", "/S"}));
  EXPECT_EQ(machine.Events(), (std::vector<Event>{{"patch.startupdater", ""}, {"patch.success", ""}}));
  EXPECT_EQ(machine.LastResult(), -1);
  EXPECT_FALSE(machine.PatchUpgradeKeyExists()) << "the patchupgrade key is removed after success";
}

TEST(InstallTest, ExtraTextReachesTheInstallerAsArgumentsOnly) {
  Machine machine;
  std::string marker = PathJoin(machine.product(), "injected");
  // (No "/D=" here: an NSIS installer leaves that switch out of the command
  // line it shows.)
  RunResult r = machine.Install(With(GoodSwitches(), "--extra=/MODE=a b; touch " + marker + " \"q\""));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Started(), (std::vector<std::string>{machine.Tool("setup_new.exe"), "/NOMUTEX", "/MODE=a",
                                                         "b;", "touch", marker, "q"}));
  EXPECT_FALSE(testing_support::FileExists(marker));
}

TEST(InstallTest, EmptyExtraAndNoExtraAreTheSame) {
  for (const std::string& extra : {std::string("--extra="), std::string("--extra")}) {
    Machine machine;
    RunResult r = machine.Install(With(GoodSwitches(), extra));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(machine.Started(), (std::vector<std::string>{machine.Tool("setup_new.exe"), "/NOMUTEX"}));
  }
}

TEST(InstallTest, ContainerInTheInstallationFolderWhenDataHasNone) {
  Machine machine;
  fs::rename(FsPath(machine.Container()), FsPath(PathJoin(machine.VersionFolder(), "sysmodel.bin")));
  RunResult r = machine.Install(GoodSwitches());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Events().back(), (Event{"patch.success", ""}));
}

// A failing run: what to change, then what must come of it.
struct FailureCase {
  const char* name;
  std::function<std::vector<std::string>(Machine&)> prepare;  // returns the switches
  int exit_code;
  int last_result;               // -1: none stored
  std::vector<Event> events;     // after "patch.startupdater"
  std::vector<std::string> errors;
};

// Expected texts may name the fixtures' digests, which are known only once
// the fixtures are built: "{OLDBIN}" is the old setup bin's, "{NEW}" the new
// installer's, both in upper case.
std::string Expand(std::string text) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{OLDBIN}", GetReleases().old_bin_md5},
                            {"{NEW}", GetReleases().new_md5}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), Upper(value));
  }
  return text;
}

std::vector<FailureCase> FailureCases() {
  const std::string x32(32, 'x');
  const std::string zeros(32, '0');
  std::vector<FailureCase> cases;
  cases.push_back({"OldVersionWithThreeParts",
                   [](Machine&) { return With(GoodSwitches(), "--oldv=1.2.3"); },
                   1, 2, {}, {}});
  cases.push_back({"OldVersionWithFiveParts",
                   [](Machine&) { return With(GoodSwitches(), "--oldv=1.2.3.4.5"); },
                   1, 2, {}, {}});
  cases.push_back({"NewHashOf31Characters",
                   [](Machine&) { return With(GoodSwitches(), "--newhash=" + std::string(31, 'a')); },
                   1, 2, {}, {}});
  cases.push_back({"NewHashOf33Characters",
                   [](Machine&) { return With(GoodSwitches(), "--newhash=" + std::string(33, 'a')); },
                   1, 2, {}, {}});
  cases.push_back({"NoProductKey",
                   [](Machine& m) {
                     m.DeleteProductKey();
                     return GoodSwitches();
                   },
                   1, 3, {{"patch.ipath.err", ""}}, {}});
  cases.push_back({"NoVersionValue",
                   [](Machine& m) {
                     m.DeleteProductValue(u"Version");
                     return GoodSwitches();
                   },
                   1, 3, {{"patch.ipath.err", ""}}, {}});
  cases.push_back({"ContainerWithoutTheBackup",
                   [](Machine& m) {
                     testing_support::WriteContainer(m.Container(),
                                                     {{"", std::string(2000, 'u')}});
                     return GoodSwitches();
                   },
                   1, 4, {{"patch.extract.err", "ExtractSetupFromBin Fail"}},
                   {"patch_updater.cc: ExtractSetupFromBin Fail"}});
  cases.push_back({"NoContainerAtAll",
                   [](Machine& m) {
                     fs::remove(FsPath(m.Container()));
                     return GoodSwitches();
                   },
                   1, 4, {{"patch.extract.err", "ExtractSetupFromBin Fail"}},
                   {"patch_updater.cc: ExtractSetupFromBin Fail"}});
  cases.push_back({"OldVersionMismatch",
                   [](Machine&) { return With(GoodSwitches(), "--oldv=1.2.3.40"); },
                   1, 5,
                   {{"patch.vold.err", "Old Version Not Match1.2.3.40#1.2.3.4"}},
                   {"patch_updater.cc: Old Version Not Match1.2.3.40#1.2.3.4"}});
  cases.push_back({"OldVersionWithABlankInside",
                   // passes the form check, but versions are compared as given
                   [](Machine&) { return With(GoodSwitches(), "--oldv=1.2.3 .4"); },
                   1, 5,
                   {{"patch.vold.err", "Old Version Not Match1.2.3 .4#1.2.3.4"}},
                   {"patch_updater.cc: Old Version Not Match1.2.3 .4#1.2.3.4"}});
  cases.push_back({"BackupWithoutVersionInformation",
                   [](Machine& m) {
                     testing_support::WriteProductContainer(m.DataFolder(),
                                                            "MZ not really a program");
                     return GoodSwitches();
                   },
                   1, 5, {{"patch.vold.err", "Old Version empty"}},
                   {"patch_updater.cc: Old Version empty"}});
  cases.push_back({"BackupThatIsNoInstaller",
                   [](Machine& m) {
                     testing_support::PeSpec spec;
                     spec.version = testing_support::PeVersionInfo{};
                     spec.version->string_tables = {{0x0409, 1200, {{u"FileVersion", u"1.2.3.4"}}}};
                     testing_support::WriteProductContainer(m.DataFolder(),
                                                            testing_support::BuildPe(spec).bytes);
                     return GoodSwitches();
                   },
                   1, 9, {{"patch.combine.err", "Open archive failed"}},
                   {"nsis_extractor.cc: Open archive failed"}});
  cases.push_back({"OldHashNotHexadecimal",
                   [x32](Machine&) { return With(GoodSwitches(), "--oldhash=" + x32); },
                   1, 10,
                   {{"patch.ohash.err", "Old Hash Not Match" + x32 + "#{OLDBIN}"}},
                   {"patch_updater.cc: Old Hash Not Match" + x32 + "#{OLDBIN}"}});
  cases.push_back({"NoPatchFile",
                   [](Machine& m) {
                     fs::remove(FsPath(m.Tool("update.patch")));
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Courgette Exit Fail#1"}},
                   {"patch_updater.cc: Courgette Exit Fail#1"}});
  cases.push_back({"NoDiffer",
                   [](Machine& m) {
                     fs::remove(FsPath(m.Tool("courgette.exe")));
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Launch Courgette Fail"}},
                   {"patch_updater.cc: Launch Courgette Fail"}});
  cases.push_back({"DifferExitsWithOne",
                   [](Machine& m) {
                     fs::remove(FsPath(m.Tool("courgette.exe")));
                     m.tools().AddScript("courgette.exe", "exit 1\n");
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Courgette Exit Fail#1"}},
                   {"patch_updater.cc: Courgette Exit Fail#1"}});
  cases.push_back({"DifferDiesLikeAnAccessViolation",
                   [](Machine& m) {
                     install_test::AddCrashingDiffer(m.tools());
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Courgette Exit Fail#-1073741819"}},
                   {"patch_updater.cc: Courgette Exit Fail#-1073741819"}});
  cases.push_back({"NewVersionMismatch",
                   [](Machine&) { return With(GoodSwitches(), "--newv=1.2.3.50"); },
                   1, 7,
                   {{"patch.vnew.err", "New Version Not Match#1.2.3.50#1.2.3.5"}},
                   {"patch_updater.cc: New Version Not Match#1.2.3.50#1.2.3.5"}});
  cases.push_back({"NewHashMismatch",
                   [](Machine&) { return With(GoodSwitches(), "--newhash=" + std::string(32, 'A')); },
                   1, 7,
                   {{"patch.vnew.err", "New Hash Not Match" + std::string(32, 'A') + "#{NEW}"}},
                   {"patch_updater.cc: New Hash Not Match" + std::string(32, 'A') + "#{NEW}"}});
  cases.push_back({"NewInstallerUnsigned",
                   [](Machine& m) {
                     m.UsePatch(GetReleases().unsigned_patch);
                     return With(GoodSwitches(), "--newhash=" + Upper(GetReleases().unsigned_new_md5));
                   },
                   1, 7, {{"patch.vnew.err", "Verify Signature Fail"}},
                   {"patch_updater.cc: Verify Signature Fail"}});
  cases.push_back({"NewInstallerCannotStart",
                   [](Machine& m) {
                     // The rebuilt file passes every check, but no system here runs it.
                     m.UsePatch(GetReleases().foreign_patch);
                     m.services().StartImagesDirectly();
                     return With(GoodSwitches(), "--newhash=" + GetReleases().foreign_md5);
                   },
                   1, 8, {{"patch.launch.err", "Launch NewExe Fail"}},
                   {"patch_updater.cc: Launch NewExe Fail"}});
  cases.push_back({"ArmMachine",
                   [](Machine& m) {
                     m.AddEnv("SETUPMENDER_NATIVE_MACHINE=0xAA64");
                     return std::vector<std::string>{};  // the ARM test comes before the switches
                   },
                   1, 11, {{"patch.arm.err", ""}}, {"setupmender_main.cc: arm arch not supported"}});
  cases.push_back({"MissingNewHash",
                   [](Machine&) { return With(GoodSwitches(), "--newhash"); },
                   2, -1, {}, {"setupmender_main.cc: invalid arguments"}});
  return cases;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// The tool's own ERROR lines; the differ's complaints are its own business.
std::vector<std::string> ToolErrorLines(const std::string& err) {
  std::vector<std::string> lines = ErrorLines(err);
  std::erase_if(lines, [](const std::string& l) { return l.rfind("courgette.exe: ", 0) == 0; });
  return lines;
}

class InstallFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallFailureTest, RecordsTheStageOutcome) {
  const FailureCase& c = GetParam();
  Machine machine;
  std::vector<std::string> switches = c.prepare(machine);
  RunResult r = machine.Install(switches);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(machine.LastResult(), c.last_result);
  std::vector<Event> events = machine.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (Event{"patch.startupdater", ""}));
  events.erase(events.begin());
  std::vector<Event> expected_events = c.events;
  for (Event& e : expected_events) e.detail = Expand(e.detail);
  std::vector<std::string> expected_errors = c.errors;
  for (std::string& e : expected_errors) e = Expand(e);
  EXPECT_EQ(events, expected_events);
  EXPECT_EQ(ToolErrorLines(r.err), expected_errors) << r.err;
  EXPECT_TRUE(machine.Started().empty());
}

INSTANTIATE_TEST_SUITE_P(Stages, InstallFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstallTest, LeftoverOldSetupIsDeletedBeforeExtraction) {
  Machine machine;
  WriteFile(machine.Tool("setup_old.exe"), "left by an earlier run");
  testing_support::WriteContainer(machine.Container(), {{"", std::string(2000, 'u')}});
  RunResult r = machine.Install(GoodSwitches());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(testing_support::FileExists(machine.Tool("setup_old.exe")));
}

TEST(InstallTest, WorkingFilesStayAfterAnOldHashFailure) {
  Machine machine;
  RunResult r = machine.Install(With(GoodSwitches(), "--oldhash=" + std::string(32, '0')));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(machine.Tool("setup_old.exe")), ReadFile(GetReleases().old_setup));
  EXPECT_EQ(Md5OfFile(machine.Tool("setup_old.exe.bin")), GetReleases().old_bin_md5);
  EXPECT_FALSE(testing_support::FileExists(machine.Tool("setup_new.exe")));
}

TEST(InstallTest, SignatureCheckOffByTheAdministrator) {
  Machine machine;
  machine.SetProductValue(u"NoCheckSignature", platform::kRegDword, RegDword(1));
  machine.UsePatch(GetReleases().unsigned_patch);
  RunResult r = machine.Install(With(GoodSwitches(), "--newhash=" + GetReleases().unsigned_new_md5));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Events().back(), (Event{"patch.success", ""}));
  EXPECT_EQ(machine.Started(), (std::vector<std::string>{machine.Tool("setup_new.exe"), "/NOMUTEX", "/S"}));
}

// Links another program planted in the tool folder at the names the run
// once wrote its working files under: the files they point to stay as they
// were, and the run succeeds with files of its own.
TEST(InstallTest, LinksPlantedAtWorkingFileNamesAreNotWrittenThrough) {
  for (const char* name : {"setup_old.exe.tvbak", "setup_old.exe.bin.partial"}) {
    SCOPED_TRACE(name);
    Machine machine;
    TempDir elsewhere;
    const std::string victim = elsewhere.Join("victim");
    WriteFile(victim, "not the tool's");
    testing_support::MakeSymlink(victim, machine.Tool(name));
    RunResult r = machine.Install(GoodSwitches());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(victim), "not the tool's");
    EXPECT_EQ(ReadFile(machine.Tool("setup_old.exe")), ReadFile(GetReleases().old_setup));
    EXPECT_EQ(Md5OfFile(machine.Tool("setup_old.exe.bin")), GetReleases().old_bin_md5);
  }
}

#ifdef _WIN32
// A library planted in the tool folder under the name of a system library
// the tool uses (version.dll, no KnownDLL) never runs in the tool. Wine is
// told to prefer such a file to its own library for the tool, as Windows
// would (WINEDLLOVERRIDES=version=n,b, here through the prefix's registry:
// Wine reads that variable from the environment it was started with, not
// from the one a Windows parent hands its child).
TEST(InstallTest, LibraryPlantedInTheToolFolderNeverRuns) {
  static constexpr char16_t kOverrides[] = u"Software\\Wine\\AppDefaults\\setupmender.exe";
  struct NativeFirst {
    NativeFirst() {
      const std::u16string key = std::u16string(kOverrides) + u"\\DllOverrides";
      EXPECT_EQ(registry::CreateKey(RegistryHive::kCurrentUser, key), 0u);
      EXPECT_EQ(registry::SetValue(RegistryHive::kCurrentUser, key, u"version", platform::kRegSz,
                                   RegSz("native,builtin")),
                0u);
    }
    ~NativeFirst() { registry::DeleteTree(RegistryHive::kCurrentUser, kOverrides); }
  } native_first;
  Machine machine;
  WriteFile(machine.Tool("version.dll"),
            ReadFile(PathJoin(PathJoin(testing_support::TestProgramDir(), "planted"), "version.dll")));
  RunResult r = machine.Install(GoodSwitches());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Events().back(), (Event{"patch.success", ""}));
  EXPECT_FALSE(testing_support::FileExists(machine.Tool("planted_dll_ran.txt")));
}

// While the differ runs, the old bin whose digest was checked cannot be
// written, deleted or renamed by another program: the differ reads the bin
// that was checked (a sharing violation, 32, for both).
TEST(InstallTest, CheckedOldBinIsHeldUntilTheDifferHasEnded) {
  Machine machine;
  WriteFile(machine.Tool("courgette.exe"),
            ReadFile(PathJoin(testing_support::TestProgramDir(), "probing_differ.exe")));
  RunResult r = machine.Install(GoodSwitches());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(machine.Events().back(), (Event{"patch.apply.err", "Courgette Exit Fail#1"}));
  EXPECT_EQ(ReadFile(machine.Tool("probe.txt")), "write=32 delete=32");
}
#endif

}  // namespace
