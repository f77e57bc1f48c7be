#include "tools/setupmender/tests/install_machine.h"

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

#include "platform/registry_store.h"
#include "signcheck/tests/trusted_root_win.h"
#include "tests/support/host_bridge.h"
#include "tests/support/signing_fixtures.h"

namespace install_test {

using platform::RegistryHive;
using testing_support::PathJoin;

const char kLineEnd[] = "\r\n";

namespace {

// The keys the tool reads and writes, in the system's registry.
void ClearProductKeys() {
  platform::registry::DeleteTree(RegistryHive::kLocalMachine, u"Software\\TorvaInput");
  platform::registry::DeleteTree(RegistryHive::kCurrentUser, u"Software\\TorvaInput.store.user");
}

// The test root signs the new installer; the development root signs the
// signature self-test's reference file.
std::vector<std::string> Roots() {
  return {testing_support::TestPki::Get().Certificate("root"), testing_support::DevelopmentRoot()};
}

void SetTrusted(const std::string& pem, bool trusted) {
  const std::string der = signcheck_test::CertificateDer(testing_support::ReadFile(pem));
  if (der.empty()) throw std::runtime_error(pem + ": no certificate");
  std::string error;
  if (!(trusted ? signcheck_test::TrustRoot(der, &error) : signcheck_test::DistrustRoot(der, &error))) {
    throw std::runtime_error(pem + ": " + error);
  }
}

}  // namespace

struct MachineServices::State {
  // What the fixture installer writes when it is started.
  std::string command_line_record;
};

MachineServices::MachineServices(const std::string& /*home*/, const std::string& tool_folder)
    : state_(std::make_unique<State>(State{PathJoin(tool_folder, kCommandLineRecord)})) {
  ClearProductKeys();
  for (const std::string& pem : Roots()) SetTrusted(pem, true);
}

MachineServices::~MachineServices() {
  ClearProductKeys();
  for (const std::string& pem : Roots()) {
    try {
      SetTrusted(pem, false);
    } catch (const std::exception&) {
      // The next machine sets the store up again.
    }
  }
}

std::vector<std::string> MachineServices::Environment() const { return {}; }

std::vector<std::string> MachineServices::Started() const {
  std::vector<std::string> out;
  if (!testing_support::FileExists(state_->command_line_record)) return out;
  std::string bytes = testing_support::ReadFile(state_->command_line_record);
  if (bytes.rfind("\xFF\xFE", 0) == 0) bytes.erase(0, 2);
  std::wstring command_line(bytes.size() / 2, L'\0');
  bytes.copy(reinterpret_cast<char*>(command_line.data()), command_line.size() * 2);
  if (command_line.empty()) return out;  // CommandLineToArgvW would give this program's path
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line.c_str(), &argc);
  if (!argv) throw std::runtime_error("cannot split the installer's command line");
  for (int i = 0; i < argc; ++i) out.push_back(testing_support::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Windows starts every image itself; there is nothing to take away.
void MachineServices::StartImagesDirectly() {}

void AddCrashingDiffer(const testing_support::TempToolDir& tools) {
  testing_support::WriteFile(PathJoin(tools.path(), "courgette.exe"),
                             testing_support::ReadFile(PathJoin(testing_support::TestProgramDir(), "crashing_differ.exe")));
}

}  // namespace install_test
