// The tool started the way odd parents and odd folders start it: SIGCHLD
// ignored by the parent, standard output a pipe nobody reads, a tool folder
// whose path holds a quotation mark or whose name is not valid UTF-8; the
// ERROR lines of the apply stages naming the stage's own source line; and
// eight install runs of one user at once.
//
// POSIX only: signal dispositions, quotation marks and byte names in folder
// paths have no counterpart on Windows, whose file names cannot hold a
// quotation mark and are UTF-16 text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/container_fixture.h"
#include "base/md5.h"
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

// How the parent leaves the process it starts.
struct Parent {
  bool ignores_sigchld = false;
  bool output_unread = false;  // standard output a pipe whose reader is gone
};

struct Outcome {
  int exit_code = -1;  // -1 when the program did not end normally
  int signal = 0;      // the signal that ended it
  std::string err;
};

// Starts `argv` from a child of this process set up as `parent` says, with
// `env` added to the environment, and waits for it.
Outcome RunFrom(const Parent& parent, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& scratch) {
  const std::string err_path = scratch + "/stderr";
  int out[2] = {-1, -1};
  if (parent.output_unread) {
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    close(out[0]);  // no reader, ever: every write fails
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (parent.ignores_sigchld) signal(SIGCHLD, SIG_IGN);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    if (parent.output_unread) {
      dup2(out[1], 1);
    } else {
      int null_out = open("/dev/null", O_WRONLY);
      dup2(null_out, 1);
    }
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (parent.output_unread) close(out[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.err = ReadFile(err_path);
  return outcome;
}

// ---------------------------------------------------------------- parents

struct ParentCase {
  const char* name;
  Parent parent;
};

void PrintTo(const ParentCase& c, std::ostream* out) { *out << c.name; }

class OddParentTest : public ::testing::TestWithParam<ParentCase> {};

// The gen action waits for the differ and writes its command line to
// standard output: both must survive the parent.
TEST_P(OddParentTest, GenRunsToTheEnd) {
  TempDir dir;
  WriteFile(dir.Join("readme.txt"), "payload\n");
  const std::string old_setup = dir.Join("old.exe");
  ASSERT_EQ(testing_support::BuildInstaller(dir.path(),
                                            "Unicode true\nOutFile \"${OUTFILE}\"\nRequestExecutionLevel user\n"
                                            "Section\n  SetOutPath \"$INSTDIR\"\n  File \"readme.txt\"\nSectionEnd\n",
                                            old_setup),
            "");
  TempToolDir tools;
  // A differ that writes the patch it is asked for: -gen OLD NEW PATCH.
  tools.AddScript("courgette64.exe", "printf made > \"$4\"\n");
  const std::string patch = dir.Join("out.patch");
  Outcome r = RunFrom(GetParam().parent,
                      {tools.Tool(), "--action=gen", "--old=" + old_setup, "--new=" + old_setup, "--patch=" + patch},
                      {}, dir.path());
  EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{});
  EXPECT_TRUE(testing_support::FileExists(patch) && ReadFile(patch) == "made");
}

INSTANTIATE_TEST_SUITE_P(Parents, OddParentTest,
                         ::testing::Values(ParentCase{"IgnoresSigchld", {true, false}},
                                           ParentCase{"OutputUnread", {false, true}},
                                           ParentCase{"Both", {true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- install runs

constexpr char kZeros[] = "00000000000000000000000000000000";

// A user's machine as far as the first stages need it: a registry store with
// the product key, the product's container, and the tool folder.
class Machine {
 public:
  explicit Machine(const std::string& tool_subfolder) : tools_(tool_subfolder) {
    const std::string product = home_.Join("product");
    fs::create_directories(product + "/1.2.3.4/Data");
    for (const char* folder : {"registry", "data", "run"}) fs::create_directories(home_.Join(folder));
    fs::permissions(home_.Join("run"), fs::perms::owner_all, fs::perm_options::replace);
    SetBackup("MZ installer backup");
    Admin({"reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", product, "/f"});
    Admin({"reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", "1.2.3.4", "/f"});
    tools_.AddBuilt("courgette.exe");
    WriteFile(tools_.path() + "/update.patch", "patch");
  }

  void SetBackup(const std::string& bytes) const {
    testing_support::WriteProductContainer(home_.Join("product") + "/1.2.3.4/Data", bytes);
  }
  void RemoveContainer() const { fs::remove(home_.Join("product") + "/1.2.3.4/Data/sysmodel.bin"); }
  const TempToolDir& tools() const { return tools_; }

  std::vector<std::string> Env() const {
    return {"SETUPMENDER_REGISTRY_DIR=" + home_.Join("registry"), "XDG_DATA_HOME=" + home_.Join("data"),
            "XDG_RUNTIME_DIR=" + home_.Join("run")};
  }

  RunResult Admin(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ToolDir() + "/setupmender-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env());
  }

  RunResult Install(const std::string& oldv = "1.2.3.4") const {
    return RunProgram({tools_.Tool(), "--action=install", "--oldv=" + oldv, std::string("--oldhash=") + kZeros,
                       "--newv=1.2.3.5", std::string("--newhash=") + kZeros},
                      Env());
  }

  // The last-result code; -1 when none is stored.
  int LastResult() const {
    RunResult r = Admin({"reg", "query", "HKCU\\Software\\TorvaInput.store.user\\patchupgrade", "/v", "lstpatch"});
    size_t at = r.out.find("REG_DWORD");
    if (r.exit_code != 0 || at == std::string::npos) return -1;
    return static_cast<int>(std::stoul(r.out.substr(at + 9), nullptr, 16));
  }

  // The event code and detail of the newest queued record.
  std::pair<std::string, std::string> LastEvent() const {
    RunResult r = Admin({"reg", "query", "HKCU\\Software\\TorvaInput.store.user\\imereportrealtime\\datas"});
    int newest = 0;
    std::string newest_hex;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string number, type, hex;
      if (!(fields >> number >> type >> hex) || type != "REG_BINARY") continue;
      if (std::stoi(number) > newest) {
        newest = std::stoi(number);
        newest_hex = hex;
      }
    }
    std::string json;
    for (size_t i = 0; i + 1 < newest_hex.size(); i += 2) json.push_back(char(std::stoi(newest_hex.substr(i, 2), nullptr, 16)));
    Json::Value record;
    std::istringstream(json) >> record;
    return {record["keys"]["pzt_code"].asString(), record["keys"]["pzt_detail"].asString()};
  }

 private:
  TempDir home_;
  TempToolDir tools_;
};

struct FolderCase {
  const char* name;
  std::string subfolder;
  std::string message;  // after the folder's path follows
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class ToolFolderNameTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ToolFolderNameTest, IsRefusedBeforeAnythingIsWritten) {
  const FolderCase& c = GetParam();
  Machine machine(c.subfolder);
  const std::vector<std::string> before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(machine.tools().path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }();
  RunResult r = machine.Install();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The folder as the tool reports it: a byte that is no UTF-8 shows as U+FFFD.
  std::string shown = machine.tools().path();
  for (size_t at; (at = shown.find('\xff')) != std::string::npos;) shown.replace(at, 1, "\xEF\xBF\xBD");
  const std::string message = c.message + shown;
  EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{"patch_updater.cc: " + message});
  EXPECT_EQ(machine.LastResult(), 4);
  EXPECT_EQ(machine.LastEvent(), (std::pair<std::string, std::string>{"patch.extract.err", message}));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(machine.tools().path())) after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ToolFolderNameTest,
    ::testing::Values(FolderCase{"QuotationMark", "tool \"quoted\" folder", "Tool folder path has a quotation mark#"},
                      FolderCase{"NotUtf8", "tool\xff", "Tool folder name is not valid UTF-8#"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ERROR lines

struct StageCase {
  const char* name;
  std::function<void(const Machine&)> prepare;
  std::string oldv;
  std::string message;  // the ERROR line's text
  std::string literal;  // the text the stage's source line holds
};

void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

class StageLineTest : public ::testing::TestWithParam<StageCase> {};

// "[MMDD/HHMMSS.mmm:ERROR:file.cc(N)] message": the line number N.
int LineNumberOf(const std::string& err) {
  size_t open = err.find("patch_updater.cc(");
  if (open == std::string::npos) return -1;
  return std::stoi(err.substr(open + 17));
}

TEST_P(StageLineTest, ErrorLineNamesTheStage) {
  const StageCase& c = GetParam();
  Machine machine("tool");
  c.prepare(machine);
  RunResult r = machine.Install(c.oldv);
  ASSERT_EQ(ErrorLines(r.err), std::vector<std::string>{"patch_updater.cc: " + c.message}) << r.err;
  const int line = LineNumberOf(r.err);
  std::ifstream source(testing_support::SourceDir() + "/tools/setupmender/patch_updater.cc");
  std::string text;
  for (int i = 0; i < line && std::getline(source, text); ++i) {
  }
  EXPECT_NE(text.find(c.literal), std::string::npos) << "line " << line << ": " << text;
}

std::string VersionedPe(const std::u16string& version) {
  testing_support::PeSpec spec;
  spec.version = testing_support::PeVersionInfo{};
  spec.version->string_tables = {{0x0409, 1200, {{u"FileVersion", version}}}};
  return testing_support::BuildPe(spec).bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StageLineTest,
    ::testing::Values(
        StageCase{"NoContainer", [](const Machine& m) { m.RemoveContainer(); }, "1.2.3.4",
                  "ExtractSetupFromBin Fail", "u\"ExtractSetupFromBin Fail\""},
        StageCase{"NoVersionInformation", [](const Machine&) {}, "1.2.3.4", "Old Version empty",
                  "u\"Old Version empty\""},
        StageCase{"OtherVersion", [](const Machine& m) { m.SetBackup(VersionedPe(u"1.2.3.4")); }, "1.2.3.40",
                  "Old Version Not Match1.2.3.40#1.2.3.4", "u\"Old Version Not Match\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- concurrent installs

std::string InstallerScript(const std::string& version, const std::string& readme) {
  return "Unicode true\nSetCompressor /SOLID lzma\nOutFile \"${OUTFILE}\"\nRequestExecutionLevel user\n"
         "VIProductVersion \"" + version + "\"\nVIAddVersionKey \"ProductName\" \"Sample\"\n"
         "VIAddVersionKey \"FileVersion\" \"" + version + "\"\n"
         "Section\n  SetOutPath \"$INSTDIR\"\n  File \"" + readme + "\"\nSectionEnd\n";
}

// Eight install runs of one user start at once, each from a tool folder of its
// own (its own copy of the tool, the differ and the patch), with one registry,
// one data folder (where every run's signature self-test writes) and one
// product: every run rebuilds, checks and starts the new installer, and the
// queue keeps every run's two outcome records.
TEST(ConcurrentInstalls, EightRunsOfOneUserAllSucceed) {
  constexpr int kRuns = 8;
  constexpr int kRounds = 6;
  TempDir home;
  const auto& pki = testing_support::TestPki::Get();
  WriteFile(home.Join("readme-old.txt"), "first release\n");
  WriteFile(home.Join("readme-new.txt"), "second release with a fix\n");
  const std::string old_setup = home.Join("old.exe"), unsigned_new = home.Join("new-unsigned.exe"),
                    new_setup = home.Join("new.exe"), patch = home.Join("update.patch"), bin = home.Join("old.bin");
  ASSERT_EQ(testing_support::BuildInstaller(home.path(), InstallerScript("1.2.3.4", "readme-old.txt"), old_setup), "");
  ASSERT_EQ(testing_support::BuildInstaller(home.path(), InstallerScript("1.2.3.5", "readme-new.txt"), unsigned_new), "");
  ASSERT_EQ(pki.Sign(unsigned_new, new_setup, "publisher"), "");
  ASSERT_EQ(RunProgram({ToolDir() + "/setupmender", "--action=gen", "--old=" + old_setup, "--new=" + new_setup,
                        "--patch=" + patch}).exit_code, 0);
  ASSERT_EQ(RunProgram({ToolDir() + "/setupmender", "--action=genbin", "--setup=" + old_setup, "--bin=" + bin})
                .exit_code, 0);
  const std::string old_hash = base::MD5String(ReadFile(bin)), new_hash = base::MD5String(ReadFile(new_setup));
  const std::string trust = home.Join("trust.pem");
  testing_support::WriteTrustBundle(trust, {pki.Certificate("root"), testing_support::DevelopmentRoot()});

  // The one user's machine.
  const std::string product = home.Join("product");
  fs::create_directories(product + "/1.2.3.4/Data");
  testing_support::WriteProductContainer(product + "/1.2.3.4/Data", ReadFile(old_setup));
  for (const char* folder : {"registry", "data", "run"}) fs::create_directories(home.Join(folder));
  fs::permissions(home.Join("run"), fs::perms::owner_all, fs::perm_options::replace);
  const std::string runner = home.Join("runner.sh");
  testing_support::WriteExecutable(runner, "#!/bin/sh\necho \"$1 $2\" >> \"" + home.Join("started") + "\"\n");
  const std::vector<std::string> env = {"SETUPMENDER_REGISTRY_DIR=" + home.Join("registry"), "SSL_CERT_FILE=" + trust,
                                        "XDG_DATA_HOME=" + home.Join("data"), "XDG_RUNTIME_DIR=" + home.Join("run"),
                                        "SETUPMENDER_PE_RUNNER=" + runner};
  const std::string admin = ToolDir() + "/setupmender-admin";
  ASSERT_EQ(RunProgram({admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", product, "/f"}, env).exit_code, 0);
  ASSERT_EQ(RunProgram({admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", "1.2.3.4", "/f"}, env)
                .exit_code, 0);

  std::vector<std::unique_ptr<TempToolDir>> tools;
  for (int i = 0; i < kRuns; ++i) {
    tools.push_back(std::make_unique<TempToolDir>("tool" + std::to_string(i)));
    tools.back()->AddBuilt("courgette.exe");
    fs::copy_file(patch, tools.back()->path() + "/update.patch");
  }
  // Several rounds, since the runs of one round overlap in their stages by
  // chance (the self-tests of two of them need not meet in every round).
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(home.Join("started"));
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        results[i] = RunProgram({tools[i]->Tool(), "--action=install", "--oldv=1.2.3.4", "--oldhash=" + old_hash,
                                 "--newv=1.2.3.5", "--newhash=" + new_hash, "--extra=/S"},
                                env);
      });
    }
    for (std::thread& t : runs) t.join();

    std::vector<std::string> expected_started;
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
      EXPECT_EQ(ErrorLines(results[i].err), std::vector<std::string>{});
      EXPECT_TRUE(ReadFile(tools[i]->path() + "/setup_new.exe") == ReadFile(new_setup));
      expected_started.push_back(tools[i]->path() + "/setup_new.exe /NOMUTEX");
    }
    std::vector<std::string> started;
    std::istringstream lines(testing_support::FileExists(home.Join("started")) ? ReadFile(home.Join("started")) : "");
    for (std::string line; std::getline(lines, line);) started.push_back(line);
    std::sort(started.begin(), started.end());
    std::sort(expected_started.begin(), expected_started.end());
    EXPECT_EQ(started, expected_started);
  }

  // Every run's start and success, numbered from 1 without a gap.
  RunResult queue = RunProgram({admin, "reg", "query", "HKCU\\Software\\TorvaInput.store.user\\imereportrealtime\\datas"}, env);
  std::map<int, std::string> codes;
  std::istringstream values(queue.out);
  for (std::string line; std::getline(values, line);) {
    std::istringstream fields(line);
    std::string number, type, hex;
    if (!(fields >> number >> type >> hex) || type != "REG_BINARY") continue;
    std::string json;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) json.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    Json::Value record;
    std::istringstream(json) >> record;
    codes[std::stoi(number)] = record["keys"]["pzt_code"].asString();
  }
  ASSERT_EQ(codes.size(), size_t(2 * kRuns * kRounds)) << queue.out;
  EXPECT_EQ(codes.begin()->first, 1);
  EXPECT_EQ(codes.rbegin()->first, 2 * kRuns * kRounds);
  int starts = 0, successes = 0;
  for (const auto& [number, code] : codes) {
    starts += code == "patch.startupdater";
    successes += code == "patch.success";
  }
  EXPECT_EQ(starts, kRuns * kRounds);
  EXPECT_EQ(successes, kRuns * kRounds);
  // No run's self-test file is left in the shared data folder.
  for (const auto& e : fs::recursive_directory_iterator(home.Join("data"))) {
    EXPECT_FALSE(e.is_regular_file() && e.path().filename() == "temp.dll") << e.path();
  }
}

}  // namespace
