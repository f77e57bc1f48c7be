// What both builds' process tests check of a launched child that exits with
// `code`: WaitForExit gives the code on every call, a moved process keeps it,
// and the moved-from one is invalid and leaves the output as it was.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/process.h"

namespace base {

inline void ExpectExitCodeKept(Process process, int code) {
  ASSERT_TRUE(process.IsValid());
  int first = 0, second = 0;
  EXPECT_TRUE(process.WaitForExit(&first));
  EXPECT_TRUE(process.WaitForExit(&second));
  EXPECT_EQ(first, code);
  EXPECT_EQ(second, code);
  Process moved = std::move(process);
  EXPECT_FALSE(process.IsValid());
  EXPECT_TRUE(moved.WaitForExit(&second));
  EXPECT_EQ(second, code);
  int untouched = 42;
  EXPECT_FALSE(process.WaitForExit(&untouched));
  EXPECT_EQ(untouched, 42);
}

}  // namespace base
