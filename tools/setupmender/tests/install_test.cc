// The install action end to end, through the built program: a product laid out
// as a user's machine has it (registry store, versioned installation folder,
// "sysmodel.bin" holding the old installer), real NSIS installers, the real
// archive library and differ, a really signed new installer, and a stand-in
// for the program that starts PE images. Each failing run changes one thing of
// the successful one.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "base/md5.h"
#include "tests/support/container_fixture.h"
#include "tests/support/pe_writer.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ErrorLines;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TempToolDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

constexpr char kOldVersion[] = "1.2.3.4";
constexpr char kNewVersion[] = "1.2.3.5";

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

std::string HexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The installers and patches every run starts from, made once.
struct Releases {
  TempDir dir;
  std::string old_setup, new_setup, unsigned_new_setup;
  std::string patch, unsigned_patch;  // old setup bin to the signed / unsigned new installer
  std::string old_bin_md5, new_md5, unsigned_new_md5;
  std::string trust_bundle;

  Releases() {
    const auto& pki = testing_support::TestPki::Get();
    WriteFile(dir.Join("readme.txt"), "Sample product, first release.\n");
    WriteFile(dir.Join("app.ini"), "[app]\nmode=1\n");
    old_setup = dir.Join("setup-old.exe");
    Check(testing_support::BuildInstaller(dir.path(), InstallerScript(kOldVersion, "old"), old_setup));
    WriteFile(dir.Join("readme.txt"), "Sample product, second release with a fix.\n");
    unsigned_new_setup = dir.Join("setup-new-unsigned.exe");
    Check(testing_support::BuildInstaller(dir.path(), InstallerScript(kNewVersion, "new"),
                                          unsigned_new_setup));
    new_setup = dir.Join("setup-new.exe");
    Check(pki.Sign(unsigned_new_setup, new_setup, "publisher"));

    patch = dir.Join("update.patch");
    unsigned_patch = dir.Join("unsigned.patch");
    Gen(new_setup, patch);
    Gen(unsigned_new_setup, unsigned_patch);
    std::string bin = dir.Join("old.bin");
    RunResult r = RunProgram({ToolDir() + "/setupmender", "--action=genbin", "--setup=" + old_setup,
                              "--bin=" + bin});
    if (r.exit_code != 0) throw std::runtime_error("genbin failed: " + r.err);
    old_bin_md5 = Md5OfFile(bin);
    new_md5 = Md5OfFile(new_setup);
    unsigned_new_md5 = Md5OfFile(unsigned_new_setup);

    // The test root signs the new installer; the development root signs the
    // signature self-test's reference file.
    trust_bundle = dir.Join("trust.pem");
    testing_support::WriteTrustBundle(trust_bundle,
                                      {pki.Certificate("root"), testing_support::DevelopmentRoot()});
  }

  void Gen(const std::string& new_file, const std::string& out) {
    RunResult r = RunProgram({ToolDir() + "/setupmender", "--action=gen", "--old=" + old_setup,
                              "--new=" + new_file, "--patch=" + out});
    if (r.exit_code != 0) throw std::runtime_error("gen failed: " + r.err);
  }

  static void Check(const std::string& complaint) {
    if (!complaint.empty()) throw std::runtime_error(complaint);
  }
};

const Releases& GetReleases() {
  static Releases* releases = new Releases();
  return *releases;
}

// One queued outcome event.
struct Event {
  std::string code;
  std::string detail;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.code << ", \"" << e.detail << "\"}";
}

// One user's machine: tool folder, registry store, product folder.
class Machine {
 public:
  explicit Machine(const std::string& tool_subfolder = "tool")
      : tools_(tool_subfolder), product_(home_.Join("product")) {
    tools_.AddBuilt("courgette.exe");
    fs::copy_file(GetReleases().patch, tools_.path() + "/update.patch");
    fs::create_directories(home_.Join("registry"));
    fs::create_directories(home_.Join("data"));
    fs::create_directories(home_.Join("run"));
    fs::permissions(home_.Join("run"), fs::perms::owner_all, fs::perm_options::replace);
    runner_ = home_.Join("runner.sh");
    WriteFile(runner_, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                           home_.Join("started") + "\"\n");
    fs::permissions(runner_, fs::perms::owner_all);
    fs::create_directories(VersionFolder() + "/Data");
    testing_support::WriteProductContainer(VersionFolder() + "/Data", ReadFile(GetReleases().old_setup));
    Admin({"reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", product_, "/f"});
    Admin({"reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", kOldVersion, "/f"});
  }

  std::string VersionFolder() const { return product_ + "/" + kOldVersion; }
  const TempToolDir& tools() const { return tools_; }
  std::string Tool(const std::string& name) const { return tools_.path() + "/" + name; }
  const std::string& product() const { return product_; }

  std::vector<std::string> Env() const {
    std::vector<std::string> env{"SETUPMENDER_REGISTRY_DIR=" + home_.Join("registry"),
                                 "SSL_CERT_FILE=" + GetReleases().trust_bundle,
                                 "XDG_DATA_HOME=" + home_.Join("data"),
                                 "XDG_RUNTIME_DIR=" + home_.Join("run"),
                                 "SETUPMENDER_PE_RUNNER=" + runner_};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  void AddEnv(const std::string& entry) { extra_env_.push_back(entry); }

  RunResult Admin(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ToolDir() + "/setupmender-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv, Env());
    if (r.exit_code != 0 && args[1] != "query") {
      throw std::runtime_error("setupmender-admin failed: " + r.err);
    }
    return r;
  }

  RunResult Install(const std::vector<std::string>& switches) const {
    std::vector<std::string> argv{tools_.Tool(), "--action=install"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return RunProgram(argv, Env());
  }

  // The queued outcome events, oldest first.
  std::vector<Event> Events() const {
    RunResult r = Admin({"reg", "query",
                         "HKCU\\Software\\TorvaInput.store.user\\imereportrealtime\\datas"});
    std::vector<std::pair<int, Event>> numbered;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string number, type, hex;
      if (!(fields >> number >> type >> hex) || type != "REG_BINARY") continue;
      Json::Value parsed;
      std::istringstream json(HexToBytes(hex));
      json >> parsed;
      const Json::Value& record = parsed;
      const Json::Value& keys = record["keys"];
      EXPECT_EQ(record["event"].asString(), "pz_tech_err");
      EXPECT_EQ(keys["pzt_name"].asString(), "patch.upgrade");
      // An empty detail leaves the member out.
      EXPECT_EQ(keys.isMember("pzt_detail"), !keys["pzt_detail"].asString().empty());
      numbered.push_back({std::stoi(number), {keys["pzt_code"].asString(), keys["pzt_detail"].asString()}});
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Event> out;
    for (auto& [n, e] : numbered) out.push_back(e);
    return out;
  }

  // The last-result code, or -1 when none is stored.
  int LastResult() const {
    RunResult r = Admin({"reg", "query", "HKCU\\Software\\TorvaInput.store.user\\patchupgrade",
                         "/v", "lstpatch"});
    size_t at = r.out.find("REG_DWORD");
    if (r.exit_code != 0 || at == std::string::npos) return -1;
    return static_cast<int>(std::stoul(r.out.substr(at + 9), nullptr, 16));
  }

  // The arguments the new installer was started with; empty when it was not.
  std::vector<std::string> Started() const {
    std::vector<std::string> out;
    if (!testing_support::FileExists(home_.Join("started"))) return out;
    std::istringstream lines(ReadFile(home_.Join("started")));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir home_;
  TempToolDir tools_;
  std::string product_;
  std::string runner_;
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
  const std::string tool = machine.tools().path();
  EXPECT_EQ(r.out, "\"" + tool + "/courgette.exe\" -apply \"" + tool + "/setup_old.exe.bin\" \"" +
                       tool + "/update.patch\" \"" + tool + "/setup_new.exe\"\n");
  EXPECT_EQ(ReadFile(tool + "/setup_new.exe"), ReadFile(GetReleases().new_setup));
  EXPECT_EQ(ReadFile(tool + "/setup_old.exe"), ReadFile(GetReleases().old_setup));
  EXPECT_EQ(machine.Started(), (std::vector<std::string>{tool + "/setup_new.exe", "/NOMUTEX", "/S"}));
  EXPECT_EQ(machine.Events(), (std::vector<Event>{{"patch.startupdater", ""}, {"patch.success", ""}}));
  EXPECT_EQ(machine.LastResult(), -1);
  RunResult key = machine.Admin({"reg", "query", "HKCU\\Software\\TorvaInput.store.user\\patchupgrade"});
  EXPECT_NE(key.exit_code, 0) << "the patchupgrade key is removed after success";
}

TEST(InstallTest, ExtraTextReachesTheInstallerAsArgumentsOnly) {
  Machine machine;
  std::string marker = machine.product() + "/injected";
  RunResult r = machine.Install(With(GoodSwitches(), "--extra=/D=a b; touch " + marker + " \"q\""));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Started(),
            (std::vector<std::string>{machine.tools().path() + "/setup_new.exe", "/NOMUTEX", "/D=a",
                                      "b;", "touch", marker, "q"}));
  EXPECT_FALSE(testing_support::FileExists(marker));
}

TEST(InstallTest, EmptyExtraAndNoExtraAreTheSame) {
  for (const std::string& extra : {std::string("--extra="), std::string("--extra")}) {
    Machine machine;
    RunResult r = machine.Install(With(GoodSwitches(), extra));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(machine.Started(),
              (std::vector<std::string>{machine.tools().path() + "/setup_new.exe", "/NOMUTEX"}));
  }
}

TEST(InstallTest, ContainerInTheInstallationFolderWhenDataHasNone) {
  Machine machine;
  fs::rename(machine.VersionFolder() + "/Data/sysmodel.bin", machine.VersionFolder() + "/sysmodel.bin");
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
  cases.push_back({"NewHashOf31Characters",
                   [](Machine&) { return With(GoodSwitches(), "--newhash=" + std::string(31, 'a')); },
                   1, 2, {}, {}});
  cases.push_back({"NewHashOf33Characters",
                   [](Machine&) { return With(GoodSwitches(), "--newhash=" + std::string(33, 'a')); },
                   1, 2, {}, {}});
  cases.push_back({"NoProductKey",
                   [](Machine& m) {
                     m.Admin({"reg", "delete", "HKLM\\Software\\TorvaInput", "/f"});
                     return GoodSwitches();
                   },
                   1, 3, {{"patch.ipath.err", ""}}, {}});
  cases.push_back({"NoVersionValue",
                   [](Machine& m) {
                     m.Admin({"reg", "delete", "HKLM\\Software\\TorvaInput", "/v", "Version", "/f"});
                     return GoodSwitches();
                   },
                   1, 3, {{"patch.ipath.err", ""}}, {}});
  cases.push_back({"ContainerWithoutTheBackup",
                   [](Machine& m) {
                     testing_support::WriteContainer(m.VersionFolder() + "/Data/sysmodel.bin",
                                                     {{"", std::string(2000, 'u')}});
                     return GoodSwitches();
                   },
                   1, 4, {{"patch.extract.err", "ExtractSetupFromBin Fail"}},
                   {"patch_updater.cc: ExtractSetupFromBin Fail"}});
  cases.push_back({"NoContainerAtAll",
                   [](Machine& m) {
                     fs::remove(m.VersionFolder() + "/Data/sysmodel.bin");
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
                     testing_support::WriteProductContainer(m.VersionFolder() + "/Data",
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
                     testing_support::WriteProductContainer(m.VersionFolder() + "/Data",
                                                            testing_support::BuildPe(spec).bytes);
                     return GoodSwitches();
                   },
                   1, 9, {}, {}});
  cases.push_back({"OldHashNotHexadecimal",
                   [x32](Machine&) { return With(GoodSwitches(), "--oldhash=" + x32); },
                   1, 10,
                   {{"patch.ohash.err", "Old Hash Not Match" + x32 + "#{OLDBIN}"}},
                   {"patch_updater.cc: Old Hash Not Match" + x32 + "#{OLDBIN}"}});
  cases.push_back({"NoPatchFile",
                   [](Machine& m) {
                     fs::remove(m.Tool("update.patch"));
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Courgette Exit Fail#1"}},
                   {"patch_updater.cc: Courgette Exit Fail#1"}});
  cases.push_back({"NoDiffer",
                   [](Machine& m) {
                     fs::remove(m.Tool("courgette.exe"));
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Launch Courgette Fail"}},
                   {"patch_updater.cc: Launch Courgette Fail"}});
  cases.push_back({"DifferExitsWithOne",
                   [](Machine& m) {
                     fs::remove(m.Tool("courgette.exe"));
                     m.tools().AddScript("courgette.exe", "exit 1\n");
                     return GoodSwitches();
                   },
                   1, 6, {{"patch.apply.err", "Courgette Exit Fail#1"}},
                   {"patch_updater.cc: Courgette Exit Fail#1"}});
  cases.push_back({"DifferDiesLikeAnAccessViolation",
                   [](Machine& m) {
                     // Signal 5 maps to 0xC0000005, the code of an access violation.
                     fs::remove(m.Tool("courgette.exe"));
                     m.tools().AddScript("courgette.exe", "kill -TRAP $$\n");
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
                     fs::copy_file(GetReleases().unsigned_patch, m.Tool("update.patch"),
                                   fs::copy_options::overwrite_existing);
                     return With(GoodSwitches(), "--newhash=" + Upper(GetReleases().unsigned_new_md5));
                   },
                   1, 7, {{"patch.vnew.err", "Verify Signature Fail"}},
                   {"patch_updater.cc: Verify Signature Fail"}});
  cases.push_back({"NewInstallerCannotStart",
                   [](Machine& m) {
                     m.AddEnv("SETUPMENDER_PE_RUNNER=" + m.product() + "/no-such-runner");
                     return GoodSwitches();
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
  if (c.last_result == 9) {
    // The converter's own messages: its last failure text is the event's detail.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "patch.combine.err");
    EXPECT_FALSE(events[0].detail.empty());
    EXPECT_FALSE(ToolErrorLines(r.err).empty());
  } else {
    std::vector<Event> expected_events = c.events;
    for (Event& e : expected_events) e.detail = Expand(e.detail);
    std::vector<std::string> expected_errors = c.errors;
    for (std::string& e : expected_errors) e = Expand(e);
    EXPECT_EQ(events, expected_events);
    EXPECT_EQ(ToolErrorLines(r.err), expected_errors) << r.err;
  }
  EXPECT_TRUE(machine.Started().empty());
}

INSTANTIATE_TEST_SUITE_P(Stages, InstallFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstallTest, LeftoverOldSetupIsDeletedBeforeExtraction) {
  Machine machine;
  WriteFile(machine.Tool("setup_old.exe"), "left by an earlier run");
  testing_support::WriteContainer(machine.VersionFolder() + "/Data/sysmodel.bin",
                                  {{"", std::string(2000, 'u')}});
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
  machine.Admin({"reg", "add", "HKLM\\Software\\TorvaInput", "/v", "NoCheckSignature", "/t",
                 "REG_DWORD", "/d", "1", "/f"});
  fs::copy_file(GetReleases().unsigned_patch, machine.Tool("update.patch"),
                fs::copy_options::overwrite_existing);
  RunResult r = machine.Install(With(GoodSwitches(), "--newhash=" + GetReleases().unsigned_new_md5));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine.Events().back(), (Event{"patch.success", ""}));
}

}  // namespace
