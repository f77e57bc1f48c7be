/*
 * Reports the machine and the processor count on POSIX: the `uname` machine name is mapped to an
 * IMAGE_FILE_MACHINE value, and processors are counted from the affinity mask.
 */
#include "platform/machine.h"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <thread>

#include "platform/pe_image.h"

namespace platform {

uint16_t MachineForUname(std::string_view name) {
  if (name == "x86_64" || name == "amd64") return kMachineAmd64;
  if (name.size() == 4 && name[0] == 'i' && name[1] >= '3' && name[1] <= '6' &&
      name.substr(2) == "86") {
    return kMachineI386;
  }
  if (name == "aarch64" || name == "arm64") return kMachineArm64;
  // Must come before the plain "arm" test, which would also match "armv7l" and give 0x01C0 instead
  // of 0x01C4.
  if (name.starts_with("armv7")) return kMachineArmNt;
  if (name.starts_with("arm")) return kMachineArm;
  if (name == "riscv64") return 0x5064;
  if (name == "loongarch64") return 0x6264;
  return kMachineUnknown;
}

uint16_t SystemNativeMachine() {
  struct utsname names {};
  if (uname(&names) != 0) return kMachineUnknown;
  return MachineForUname(names.machine);
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return unsigned(CPU_COUNT(&set));
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
