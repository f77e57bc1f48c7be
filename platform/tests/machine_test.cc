#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "platform/pe_image.h"

namespace platform {
namespace {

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

TEST(MachineTest, IsArmMachine) {
  for (uint16_t m : {kMachineArm64, kMachineArm, kMachineThumb, kMachineArmNt}) {
    EXPECT_TRUE(IsArmMachine(m)) << m;
  }
  for (uint16_t m : {kMachineUnknown, kMachineI386, kMachineAmd64, uint16_t{0x5064}}) {
    EXPECT_FALSE(IsArmMachine(m)) << m;
  }
}

TEST(MachineTest, OverridesComeBeforeUname) {
  unsetenv(kNativeMachineVariable);
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  const uint16_t real = MachineForUname(names.machine);
  EXPECT_EQ(NativeMachine(), real);

  setenv(kNativeMachineVariable, "0xAA64", 1);
  EXPECT_EQ(NativeMachine(), kMachineArm64);
  setenv(kNativeMachineVariable, "452", 1);
  EXPECT_EQ(NativeMachine(), kMachineArmNt);
  for (const char* bad : {"arm", "0x10000", "-1", "0xAA64x"}) {
    setenv(kNativeMachineVariable, bad, 1);
    EXPECT_EQ(NativeMachine(), real) << bad;
  }

  SetNativeMachineForTesting(kMachineArm);
  EXPECT_EQ(NativeMachine(), kMachineArm);
  SetNativeMachineForTesting(std::nullopt);
  unsetenv(kNativeMachineVariable);
  EXPECT_EQ(NativeMachine(), real);
}

}  // namespace
}  // namespace platform
