/*
 * Checks how the machine type and the number of usable processors are found. Machine types are
 * 16-bit PE values; a value set for testing wins over the environment variable, which wins over
 * the system's answer. The processor count is compared with the affinity mask through helpers that
 * have the same names on Windows and POSIX, so one test body serves both. The override and the
 * mask outlast a test, so the tests put them back.
 */
#include "platform/machine.h"

#include <bit>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "platform/pe_image.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

#ifndef _WIN32
// The uname names exist on POSIX only; Windows answers with the machine itself.
TEST(MachineTest, MachineForUname) {
  // riscv64 is a known name without a constant here; 0 is the answer for a name that is not
  // recognized, such as i786.
  struct Case {
    const char* name;
    uint16_t machine;
  } cases[] = {
      {"x86_64", kMachineAmd64}, {"amd64", kMachineAmd64}, {"i386", kMachineI386},
      {"i686", kMachineI386},    {"aarch64", kMachineArm64}, {"arm64", kMachineArm64},
      {"armv7l", kMachineArmNt}, {"armv6l", kMachineArm},  {"riscv64", 0x5064},
      {"i786", 0},               {"s390x", 0},             {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineForUname(c.name), c.machine) << c.name;
}
#endif

TEST(MachineTest, IsArmMachine) {
  for (uint16_t m : {kMachineArm64, kMachineArm, kMachineThumb, kMachineArmNt}) {
    EXPECT_TRUE(IsArmMachine(m)) << m;
  }
  for (uint16_t m : {kMachineUnknown, kMachineI386, kMachineAmd64, uint16_t{0x5064}}) {
    EXPECT_FALSE(IsArmMachine(m)) << m;
  }
}

TEST(MachineTest, TheSystemNamesAMachine) {
  // The project builds for x86-64 and ARM64 machines (an x86-64 Windows
  // program may also run emulated on ARM64); an unknown or 32-bit answer means
  // the question went wrong.
  const uint16_t machine = SystemNativeMachine();
  EXPECT_TRUE(machine == kMachineAmd64 || machine == kMachineArm64) << machine;
}

TEST(MachineTest, OverridesComeBeforeTheSystem) {
  ScopedEnv cleared(kNativeMachineVariable);
  const uint16_t real = SystemNativeMachine();
  EXPECT_EQ(NativeMachine(), real);
  {
    ScopedEnv arm64(kNativeMachineVariable, "0xAA64");
    EXPECT_EQ(NativeMachine(), kMachineArm64);
  }
  {
    // Decimal works as well as hexadecimal: 452 is 0x1C4.
    ScopedEnv armnt(kNativeMachineVariable, "452");
    EXPECT_EQ(NativeMachine(), kMachineArmNt);
  }
  // No number, one past the 16-bit range (0x10000 is 65536), a negative number and trailing text:
  // such a value is ignored as a whole, and the system's answer is used.
  for (const char* bad : {"arm", "0x10000", "-1", "0xAA64x"}) {
    ScopedEnv value(kNativeMachineVariable, bad);
    EXPECT_EQ(NativeMachine(), real) << bad;
  }

  ScopedEnv arm64(kNativeMachineVariable, "0xAA64");
  SetNativeMachineForTesting(kMachineArm);
  EXPECT_EQ(NativeMachine(), kMachineArm);
  // Removing the override uncovers the variable again; left set, it would also decide the answer
  // in later tests of this process.
  SetNativeMachineForTesting(std::nullopt);
  EXPECT_EQ(NativeMachine(), kMachineArm64);
}

// The process's affinity as a mask of processor numbers, and setting it.
#ifdef _WIN32
using Affinity = DWORD_PTR;
Affinity CurrentAffinity() {
  DWORD_PTR process = 0, system = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  return process;
}
bool SetAffinity(Affinity mask) { return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0; }
// Adding 1 to the complement carries up to the lowest set bit, the one bit both values share:
// 0b1100 gives 0b0100, and 0 stays 0.
Affinity LowestOf(Affinity mask) { return mask & (~mask + 1); }
unsigned CountOf(Affinity mask) { return unsigned(std::popcount(uint64_t(mask))); }
#else
using Affinity = cpu_set_t;
Affinity CurrentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return set;
}
bool SetAffinity(const Affinity& set) { return sched_setaffinity(0, sizeof(set), &set) == 0; }
Affinity LowestOf(const Affinity& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}
unsigned CountOf(const Affinity& set) { return unsigned(CPU_COUNT(&set)); }
#endif

TEST(MachineTest, UsableProcessorsFollowTheAffinityMask) {
  const Affinity all = CurrentAffinity();
  EXPECT_EQ(UsableProcessors(), CountOf(all));
  if (CountOf(all) < 2) GTEST_SKIP() << "one processor: a pinned run would change nothing";
  ASSERT_TRUE(SetAffinity(LowestOf(all)));
  // Kept in a variable so that the full mask is back before the value is checked. The last check
  // shows that the count is asked anew and not remembered.
  const unsigned pinned = UsableProcessors();
  ASSERT_TRUE(SetAffinity(all));
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(UsableProcessors(), CountOf(all));
}

}  // namespace
}  // namespace platform
