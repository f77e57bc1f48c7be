// Gen's progress line: phases and whole percentages rewritten in place,
// padded over a longer earlier line, cleared at the end; and nothing at all
// when it is not enabled (standard error is no terminal).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"
#include "tools/differ/progress.h"

namespace {

// What a Progress writes, run through `script`.
template <typename Script>
std::string Written(bool enabled, Script script) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("progress.txt");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path);
  {
    differ::Progress progress(enabled, out);
    script(progress);
  }
  std::fclose(out);
  return testing_support::ReadFile(path);
}

TEST(Progress, ShowsPhasesAndPercentagesInPlace) {
  const std::string shown = Written(true, [](differ::Progress& p) {
    p.Phase("matching files");
    p.Update(0.5);
    p.Update(0.504);  // still 50%: not written again
    p.Update(2.0);    // held at 100%
    p.Phase("pairing");
    p.Update(0.25);
  });
  EXPECT_EQ(shown,
            "\rmatching files 0%"
            "\rmatching files 50%"
            "\rmatching files 100%"
            "\rpairing 0%         "
            "\rpairing 25%        "
            "\r                   \r");
}

TEST(Progress, WritesNothingWhenDisabled) {
  EXPECT_EQ(Written(false, [](differ::Progress& p) {
              p.Phase("matching files");
              p.Update(0.5);
            }),
            "");
  // Nothing to clear when nothing was shown.
  EXPECT_EQ(Written(true, [](differ::Progress&) {}), "");
}

}  // namespace
