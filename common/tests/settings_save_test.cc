// Saving settings files when the disk fills up or memory runs out: the file on
// disk is either the new model or the earlier one, never a shortened text.
// POSIX only: the full disk is a child process's file size limit, and memory
// runs out through this program's own realloc, which fails large requests
// while a case asks it to (the foundation's blocks grow through realloc).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/t_config.h"
#include "common/t_file.h"
#include "platform/text.h"
#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

extern "C" void* __libc_realloc(void* block, size_t bytes);

namespace {
// Requests above this many bytes fail while it is not 0.
std::atomic<size_t> g_fail_realloc_above{0};
}  // namespace

extern "C" void* realloc(void* block, size_t bytes) noexcept {
  const size_t limit = g_fail_realloc_above.load();
  if (limit != 0 && bytes > limit) return nullptr;
  return __libc_realloc(block, bytes);
}

namespace {

using testing_support::Entries;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

t_str T(const std::string& path) { return t_str(platform::Utf8ToUtf16(path).c_str()); }

struct FormCase {
  const char* name;
  bool encrypted;
};

const FormCase kForms[] = {{"plain", false}, {"encrypted", true}};

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class SettingsSaveTest : public ::testing::TestWithParam<FormCase> {
 protected:
  // Writes the earlier model: one key.
  void WriteEarlier() {
    t_config config(t_config::kBlockSize, GetParam().encrypted);
    ASSERT_TRUE(config.SetValue(u"app", u"mode", u"earlier"));
    t_errorChain chain;
    ASSERT_TRUE(config.WriteConfig(chain, T(path_)));
  }

  // The file holds the earlier model and nothing else.
  void ExpectEarlier() {
    t_config config(t_config::kBlockSize, GetParam().encrypted);
    t_errorChain chain;
    ASSERT_TRUE(config.ReadConfig(chain, T(path_))) << "the earlier file no longer reads";
    const char16_t* mode = config.GetValue(u"app", u"mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(std::u16string(mode), u"earlier");
    EXPECT_EQ(config.GetValue(u"app", u"key0"), nullptr);
  }

  // A model far larger than the earlier one.
  static void FillLarge(t_config& config) {
    for (int i = 0; i < 2000; ++i) {
      std::u16string key = u"key" + platform::Utf8ToUtf16(std::to_string(i));
      ASSERT_TRUE(config.SetValue(u"app", key.c_str(), u"a value long enough to fill the disk"));
    }
  }

  TempDir dir_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  std::string path_ = dir_.Join("settings.ini");
};

TEST_P(SettingsSaveTest, FullDiskKeepsTheEarlierFile) {
  WriteEarlier();
  const std::string before = ReadFile(path_);
  // The disk fills up while the new model is written: a child process whose
  // file size limit lies between the two models' sizes.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    t_config config(t_config::kBlockSize, GetParam().encrypted);
    FillLarge(config);
    t_errorChain chain;
    _exit(config.WriteConfig(chain, T(path_)) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success";
  EXPECT_TRUE(ReadFile(path_) == before) << "the file was rewritten";
  ExpectEarlier();
}

TEST_P(SettingsSaveTest, TextWriterOutOfMemoryFailsTheWrite) {
  WriteEarlier();
  t_config config(t_config::kBlockSize, GetParam().encrypted);
  // One value larger than the text writer's first block, so that it must grow.
  const std::u16string big(100000, u'v');
  ASSERT_TRUE(config.SetValue(u"app", u"key0", big.c_str()));
  t_errorChain chain;
  g_fail_realloc_above = 150000;
  const bool written = config.WriteConfig(chain, T(path_));
  g_fail_realloc_above = 0;
  EXPECT_FALSE(written);
  ASSERT_FALSE(Entries(chain).empty());
  EXPECT_NE(Entries(chain).back().find(u"内存分配失败"), std::u16string::npos);
  ExpectEarlier();
}

INSTANTIATE_TEST_SUITE_P(Forms, SettingsSaveTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
