// The machine this process runs on, as an IMAGE_FILE_MACHINE value: the
// native-machine answer of IsWow64Process2 on Windows, its stand-in from
// `uname` on POSIX; and how many of its processors the process may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The environment variable that presents another native machine, so the
// built programs can be tested as if on ARM: a number in C notation
// ("0xAA64", "43620"). A value that is not a number up to 0xFFFF is ignored.
inline constexpr char kNativeMachineVariable[] = "SETUPMENDER_NATIVE_MACHINE";

// The native machine: the value set by SetNativeMachineForTesting if any,
// else SETUPMENDER_NATIVE_MACHINE if set and valid, else SystemNativeMachine.
// 0 (IMAGE_FILE_MACHINE_UNKNOWN) when none is known.
uint16_t NativeMachine();

// The machine the system reports. On Windows: IsWow64Process2, looked up at
// run time in kernel32 (Windows 10 1511 and later); where it is missing or
// fails, the processor architecture of GetNativeSystemInfo. On POSIX: the
// machine `uname` reports (MachineForUname).
uint16_t SystemNativeMachine();

#ifndef _WIN32
// POSIX only: the IMAGE_FILE_MACHINE value for a `uname -m` name:
// x86_64/amd64 0x8664, i386 to i686 0x014C, aarch64/arm64 0xAA64, armv7*
// 0x01C4 (ARMNT), other arm* 0x01C0, riscv64 0x5064, loongarch64 0x6264; 0 for
// others.
uint16_t MachineForUname(std::string_view name);
#endif

// Makes NativeMachine answer `machine`; std::nullopt restores the real answer.
void SetNativeMachineForTesting(std::optional<uint16_t> machine);

// The processors this process may run on, for sizing its thread pools: those
// of its affinity mask (sched_getaffinity on POSIX, GetProcessAffinityMask on
// Windows), which a pinned run (taskset, a cpuset, start /affinity) narrows.
// The machine's count where the mask cannot be read (on Windows, a process
// whose threads span processor groups); at least 1.
unsigned UsableProcessors();

// True for IMAGE_FILE_MACHINE_ARM64 (0xAA64), _ARM (0x01C0), _THUMB (0x01C2)
// and _ARMNT (0x01C4).
bool IsArmMachine(uint16_t machine);

}  // namespace platform
