/*
 * Answers which machine to act for by trying three sources in order: a value set by a test, the
 * environment variable, then the system.
 */
#include "platform/machine.h"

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
  // strtoul accepts a minus sign and wraps the value, so a leading '-' is refused. "0xAA64" gives
  // 43620, while "12x" stops at the 'x' and is ignored.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFF || value[0] == '-') return std::nullopt;
  return static_cast<uint16_t>(parsed);
}

}  // namespace

uint16_t NativeMachine() {
  if (TestingMachine()) return *TestingMachine();
  // Tests presence, not value: "0" in the variable yields 0 and the system is not asked.
  if (std::optional<uint16_t> machine = MachineFromEnvironment()) return *machine;
  return SystemNativeMachine();
}

void SetNativeMachineForTesting(std::optional<uint16_t> machine) { TestingMachine() = machine; }

bool IsArmMachine(uint16_t machine) {
  return machine == kMachineArm64 || machine == kMachineArm || machine == kMachineThumb ||
         machine == kMachineArmNt;
}

}  // namespace platform
