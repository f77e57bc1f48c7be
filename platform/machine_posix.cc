#include "platform/machine.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>

#include "platform/pe_image.h"

namespace platform {
namespace {

std::optional<uint16_t>& TestingMachine() {
  static std::optional<uint16_t> machine;
  return machine;
}

std::optional<uint16_t> MachineFromEnvironment() {
  const char* value = std::getenv(kNativeMachineVariable);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(value, &end, 0);
  if (errno != 0 || *end != '\0' || parsed > 0xFFFF || value[0] == '-') return std::nullopt;
  return static_cast<uint16_t>(parsed);
}

}  // namespace

uint16_t MachineForUname(std::string_view name) {
  if (name == "x86_64" || name == "amd64") return kMachineAmd64;
  if (name.size() == 4 && name[0] == 'i' && name[1] >= '3' && name[1] <= '6' &&
      name.substr(2) == "86") {
    return kMachineI386;
  }
  if (name == "aarch64" || name == "arm64") return kMachineArm64;
  if (name.starts_with("armv7")) return kMachineArmNt;
  if (name.starts_with("arm")) return kMachineArm;
  if (name == "riscv64") return 0x5064;
  if (name == "loongarch64") return 0x6264;
  return kMachineUnknown;
}

uint16_t NativeMachine() {
  if (TestingMachine()) return *TestingMachine();
  if (std::optional<uint16_t> machine = MachineFromEnvironment()) return *machine;
  struct utsname names {};
  if (uname(&names) != 0) return kMachineUnknown;
  return MachineForUname(names.machine);
}

void SetNativeMachineForTesting(std::optional<uint16_t> machine) { TestingMachine() = machine; }

bool IsArmMachine(uint16_t machine) {
  return machine == kMachineArm64 || machine == kMachineArm || machine == kMachineThumb ||
         machine == kMachineArmNt;
}

}  // namespace platform
