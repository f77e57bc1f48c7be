// The parts of a user's machine that the install tests set up differently on
// the two builds: where the product's registry keys live, which roots the
// signature check trusts, how the new installer is started and how a test
// learns what it was started with, and a differ that crashes.
//
// On POSIX every machine has a registry store, a trust bundle and a PE runner
// of its own. On Windows the registry and the machine's root store are the
// system's (under Wine, the prefix's, which all test programs share: the
// install tests hold its lock), and the new installer is really started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"

namespace install_test {

// Standard output is a text stream: a line ends with CR LF on Windows.
extern const char kLineEnd[];

// The file the fixture installers write their command line into, in UTF-16
// with a byte order mark, in their own folder, when they are started.
inline constexpr char kCommandLineRecord[] = "started.cmdline";

class MachineServices {
 public:
  // `home` is the machine's own folder; `tool_folder` the tool's folder.
  // Afterwards the product key "Software\TorvaInput" and the store key
  // "Software\TorvaInput.store.user" hold nothing, and the test PKI's root
  // and the development root are trusted.
  MachineServices(const std::string& home, const std::string& tool_folder);
  // Windows: removes both keys again and takes the two roots out of the
  // machine's root store.
  ~MachineServices();
  MachineServices(const MachineServices&) = delete;
  MachineServices& operator=(const MachineServices&) = delete;

  // Environment entries ("NAME=VALUE") for the tool's runs.
  std::vector<std::string> Environment() const;

  // The arguments the new installer was started with, its own path first;
  // empty when it was not started.
  std::vector<std::string> Started() const;

  // Takes away what starts PE images besides the system itself: a PE image
  // that is no program of this system then cannot start. (On POSIX the runner
  // is dropped; Windows has nothing to take away.)
  void StartImagesDirectly();

 private:
  struct State;  // each platform's own
  std::unique_ptr<State> state_;
};

// Puts into the tool folder a differ "courgette.exe" that ends the way a
// program killed by an access violation ends on the platform: exit code
// 0xC0000005.
void AddCrashingDiffer(const testing_support::TempToolDir& tools);

}  // namespace install_test
