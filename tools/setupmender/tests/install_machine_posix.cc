#include "tools/setupmender/tests/install_machine.h"

#include <filesystem>
#include <sstream>

#include "tests/support/signing_fixtures.h"

namespace install_test {

namespace fs = std::filesystem;
using testing_support::PathJoin;

const char kLineEnd[] = "\n";

struct MachineServices::State {
  explicit State(const std::string& home)
      : registry("SETUPMENDER_REGISTRY_DIR", PathJoin(home, "registry")), started(PathJoin(home, "started")) {}

  // The machine's registry store, for the test's own registry calls and for
  // the tool's runs, which inherit the variable.
  testing_support::ScopedEnv registry;
  // Where the PE runner writes the arguments it was given.
  std::string started;
  std::vector<std::string> environment;
};

MachineServices::MachineServices(const std::string& home, const std::string& /*tool_folder*/)
    : state_(std::make_unique<State>(home)) {
  for (const char* folder : {"registry", "data", "run"}) fs::create_directories(PathJoin(home, folder));
  fs::permissions(PathJoin(home, "run"), fs::perms::owner_all, fs::perm_options::replace);

  // The test root signs the new installer; the development root signs the
  // signature self-test's reference file.
  const std::string bundle = PathJoin(home, "trust.pem");
  testing_support::WriteTrustBundle(
      bundle, {testing_support::TestPki::Get().Certificate("root"), testing_support::DevelopmentRoot()});

  // The runner stands in for the system's start of PE images: it writes the
  // arguments it is given, the image first, one a line, and ends with 2 as
  // the fixture installers do (an NSIS installer that quits while starting).
  const std::string runner = PathJoin(home, "runner.sh");
  testing_support::WriteExecutable(
      runner, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + state_->started + "\"\nexit 2\n");

  state_->environment = {"SSL_CERT_FILE=" + bundle, "XDG_DATA_HOME=" + PathJoin(home, "data"),
                         "XDG_RUNTIME_DIR=" + PathJoin(home, "run"), "SETUPMENDER_PE_RUNNER=" + runner};
}

MachineServices::~MachineServices() = default;

std::vector<std::string> MachineServices::Environment() const { return state_->environment; }

std::vector<std::string> MachineServices::Started() const {
  std::vector<std::string> out;
  if (!testing_support::FileExists(state_->started)) return out;
  std::istringstream lines(testing_support::ReadFile(state_->started));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

void MachineServices::StartImagesDirectly() {
  // An empty value names no runner; a PE image is then started as a program
  // of its own, which it is not here.
  for (std::string& entry : state_->environment) {
    if (entry.rfind("SETUPMENDER_PE_RUNNER=", 0) == 0) entry = "SETUPMENDER_PE_RUNNER=";
  }
}

void AddCrashingDiffer(const testing_support::TempToolDir& tools) {
  // The tool sees a child killed by signal N end with 0xC0000000 | N, so
  // SIGTRAP (5) gives the code of an access violation.
  tools.AddScript("courgette.exe", "kill -TRAP $$\n");
}

}  // namespace install_test
