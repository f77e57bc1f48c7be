#include "platform/machine.h"

#include <gtest/gtest.h>

#include "platform/pe_image.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

#ifndef _WIN32
// The uname names exist on POSIX only; Windows answers with the machine itself.
TEST(MachineTest, MachineForUname) {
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
    ScopedEnv armnt(kNativeMachineVariable, "452");
    EXPECT_EQ(NativeMachine(), kMachineArmNt);
  }
  for (const char* bad : {"arm", "0x10000", "-1", "0xAA64x"}) {
    ScopedEnv value(kNativeMachineVariable, bad);
    EXPECT_EQ(NativeMachine(), real) << bad;
  }

  ScopedEnv arm64(kNativeMachineVariable, "0xAA64");
  SetNativeMachineForTesting(kMachineArm);
  EXPECT_EQ(NativeMachine(), kMachineArm);
  SetNativeMachineForTesting(std::nullopt);
  EXPECT_EQ(NativeMachine(), kMachineArm64);
}

}  // namespace
}  // namespace platform
