#include "platform/machine.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/pe_image.h"

namespace platform {
namespace {

using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE process, USHORT* process_machine,
                                              USHORT* native_machine);

// The machine for a PROCESSOR_ARCHITECTURE value of SYSTEM_INFO.
uint16_t MachineForArchitecture(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return kMachineAmd64;
    case PROCESSOR_ARCHITECTURE_INTEL: return kMachineI386;
    case PROCESSOR_ARCHITECTURE_ARM64: return kMachineArm64;
    case PROCESSOR_ARCHITECTURE_ARM: return kMachineArmNt;
    default: return kMachineUnknown;
  }
}

}  // namespace

uint16_t SystemNativeMachine() {
  // Looked up by name: older systems do not export it, and the program must
  // still start there.
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32")) {
    auto is_wow64_process2 = reinterpret_cast<IsWow64Process2Function>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process2")));
    if (is_wow64_process2) {
      USHORT process_machine = 0, native_machine = 0;
      if (is_wow64_process2(GetCurrentProcess(), &process_machine, &native_machine) &&
          native_machine != 0) {
        return native_machine;
      }
    }
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return MachineForArchitecture(info.wProcessorArchitecture);
}

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  // Both masks are 0 when the process's threads are in several processor
  // groups; the mask then says nothing about the whole.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return unsigned(std::popcount(uint64_t(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
