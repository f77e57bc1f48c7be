#include "container/file_embed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/md5.h"
#include "container/embed_format.h"
#include "container/embed_writer.h"
#include "platform/text.h"
#include "tests/support/container_fixture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteContainer;
using testing_support::WriteFile;

t_str Str(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string Alphabet1024() {
  std::string s;
  for (int i = 0; i < 1024; ++i) s += char('A' + i % 26);
  return s;
}

// A container put together by hand, byte by byte, independently of the
// packer: seed 0x12345678, reserved words AAAAAAAA and 55555555, and three
// entries with the extra bytes 00..0F:
//   "tvime_backup_INSTALLBAK.exe"  seed 0x0BADF00D  "MZ\x90\0backup"
//   ""                             seed 7           "DATA" + 1024 plain bytes
//   "TVIme_BackUp_词库.dat" (code page 936)  seed 0xFFFFFFFF  "ciku"
std::string HandBuiltContainer() {
  return FromHex(
             "44494354aaaaaaaa78563412555555550289ccab48775468480d6e6bf8d2d8f2b4999bd8eb04f1743549c7"
             "f42293014df8a678626c6e106bb01d4184a4903f440c59726a8de6a9c65bc3c07d7799b99facef509e2a31"
             "6c95dd8b7007a8aa8edf78a69695e80e28f438770f4328ad58c9f895981e68153422b8b2fd3fa857607478"
             "fda9dbe8039a44382674e6282ad800f85c4a7c685a10a1b851bef4a8a49aff78347108e89835c238b55fa2"
             "2847aad4f8030ef0683f10deb8d093fba891b1c17f4b8892ecc98e243825cc772c01851ff08335b564c909"
             "79b82f3a36a81e991578420ba8e8a2b90138733b9f286196e2f8f1bada68e94a4cb86eed81a84bc5407819"
             "969ee8174a1e38a2a396285e985bf838dc5868aeaddab88d69a7a8182a4378d04463e82c54bd38b182f328"
             "fbbc8ef85f7fdb68138481b88cea4aa8853ba77867b3eae8e16bf038a0d4612838b839f86600056818a2d7"
             "4794d323ac92ed5178dfffa3ec33a3e030661f9a2418b093ac1b728a0de2199bdb413ef6f78b7eed9a1ba4"
             "b89c2b9441381e41242892824af8148c73680285ddb8c96220a88c83b3786c1640e8c04c5b38add3a128af"
             "39f8f8bbceea68e7719bb8484f1ca879cf4878839c46e8f562a0381cc963286c974df8425f4d686cf6c4b8"
             "a7ec77a8068c81787a6e97e8caeada386b9d8728c9cfb4b04714e2255498f9b0ae9312d012") +
         Alphabet1024() + FromHex("2cefa314");
}

class FileEmbedTest : public ::testing::Test {
 protected:
  std::string ContainerPath() const { return dir_.Join("sysmodel.bin"); }
  std::string OutPath() const { return dir_.Join("setup_old.exe"); }

  // ExtractModule over the test folder.
  bool Extract(const std::u16string& module) {
    return ExtractModule(Str(dir_.path()), t_str(module.c_str()), Str(OutPath()));
  }
  // ExtractEntry with the raw code page 936 name (null for none).
  int ExtractEntry(const char* name, t_errorChain* chain = nullptr) {
    t_fileEmbedImeModule module(Str(dir_.path()));
    t_errorChain own;
    return module.ExtractEntry(chain ? *chain : own, name, Str(OutPath()));
  }
  std::string Output() const { return ReadFile(OutPath()); }

  TempDir dir_;
};

// sysmodel_linux.bin was packed by the Linux build's setupmender-admin
// ("container pack"): an unnamed entry of 1500 bytes (i * 7 + 3), the backup
// installer and one more module.
TEST_F(FileEmbedTest, ContainerPackedByTheLinuxBuild) {
  const std::string fixture = testing_support::PathJoin(
      testing_support::PathJoin(testing_support::PathJoin(testing_support::SourceDir(), "container"), "tests"),
      testing_support::PathJoin("data", "sysmodel_linux.bin"));
  WriteFile(ContainerPath(), ReadFile(fixture));
  ASSERT_TRUE(Extract(u"installbak.exe"));
  EXPECT_EQ(Output(), std::string("MZ installer backup bytes\0\1\2", 28));
  std::string main;
  for (int i = 0; i < 1500; ++i) main += char((i * 7 + 3) % 256);
  ASSERT_TRUE(Extract(u"sysmodel.bin"));
  EXPECT_EQ(Output(), main);
  EXPECT_EQ(ExtractEntry("other.dll"), kExtractNotFound);  // not a backup name
}

TEST_F(FileEmbedTest, HandBuiltContainer) {
  WriteFile(ContainerPath(), HandBuiltContainer());
  t_fileEmbed container(Str(ContainerPath()));
  EXPECT_TRUE(container.IsPacked());
  ASSERT_TRUE(container.LoadDirectory());
  ASSERT_EQ(container.Directory().size(), 3u);
  const uint32_t data = 36 + 4 + 3 * 152;
  EXPECT_EQ(container.Directory()[0].offset, data);
  EXPECT_EQ(container.Directory()[1].offset, data + 10);
  EXPECT_EQ(container.Directory()[2].offset, data + 10 + 1028);
  EXPECT_EQ(container.Directory()[1].size, 1028u);
  EXPECT_EQ(container.Directory()[2].seed, 0xFFFFFFFFu);
  EXPECT_EQ(container.Directory()[2].extra[15], 15);
  EXPECT_EQ(container.FindEntry("TVIME_BACKUP_installbak.EXE"), 0);
  EXPECT_EQ(container.FindEntry(""), 1);
  EXPECT_EQ(container.FindEntry("installbak.exe"), -1);

  ASSERT_TRUE(Extract(u"installbak.exe"));
  EXPECT_EQ(Output(), std::string("MZ\x90\0backup", 10));
  ASSERT_TRUE(Extract(u"SysModel.BIN"));
  EXPECT_EQ(Output(), "DATA" + Alphabet1024());
  ASSERT_TRUE(Extract(u"词库.dat"));
  EXPECT_EQ(Output(), "ciku");
}

TEST_F(FileEmbedTest, LookupByModuleName) {
  const std::string installer = RandomBytes(70000, 1);
  const std::string unnamed = RandomBytes(3001, 2);
  WriteContainer(ContainerPath(), {{"sysmodel.bin", "an entry named sysmodel.bin", 11},
                                   {"installbak.exe", "the plain name", 12},
                                   {"TVIME_BACKUP_INSTALLBAK.EXE", installer, 13},
                                   {"", unnamed, 14},
                                   {"TVIme_BackUp_installbak.exe", "a later duplicate", 15},
                                   {"TVIme_BackUp_empty.dat", "", 16},
                                   {"TVIme_BackUp_tail.dat", "abc", 17}});
  struct Case {
    std::u16string module;
    std::string expected;
  };
  const Case cases[] = {
      {u"installbak.exe", installer},  // the first of the duplicates, any case
      {u"InstallBak.Exe", installer},
      {u"sysmodel.bin", unnamed},  // the unnamed entry, not the entry of that name
      {u"SYSMODEL.BIN", unnamed},
      {u"empty.dat", ""},
      {u"tail.dat", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.module));
    ASSERT_TRUE(Extract(c.module));
    EXPECT_EQ(Output(), c.expected);
  }
  EXPECT_EQ(ExtractEntry(nullptr), kExtractOk);
  EXPECT_EQ(Output(), unnamed);
}

TEST_F(FileEmbedTest, MissingEntriesAndNames) {
  WriteContainer(ContainerPath(), {{"installbak.exe", "plain name", 1},
                                   {"TVIme_BackUp_" + std::string(113, 'n'), "long", 2},
                                   {"TVIme_BackUp_" + std::string(114, 'n'), "longest", 3}});
  EXPECT_EQ(ExtractEntry("installbak.exe"), kExtractNotFound);
  EXPECT_EQ(ExtractEntry(""), kExtractNotFound);
  // With the prefix the name still fits the 126 bytes of a lookup name.
  EXPECT_EQ(ExtractEntry(std::string(113, 'n').c_str()), kExtractOk);
  EXPECT_EQ(Output(), "long");
  // One byte more leaves no room for the lookup name's terminator and finds
  // nothing, not even the stored name of that length (127 bytes, which a
  // stored name may have).
  EXPECT_EQ(ExtractEntry(std::string(114, 'n').c_str()), kExtractNotFound);
  EXPECT_FALSE(Extract(u"installbak.exe"));
  EXPECT_FALSE(FileExists(OutPath()));
  // A module name that does not fit 127 bytes in code page 936 finds nothing.
  EXPECT_FALSE(Extract(std::u16string(200, u'n')));
}

TEST_F(FileEmbedTest, UnnamedEntryAroundThePlainTail) {
  for (size_t size : {0, 3, 1023, 1024, 1025, 1028, 4099}) {
    SCOPED_TRACE(size);
    const std::string unnamed = RandomBytes(size, uint32_t(size));
    WriteContainer(ContainerPath(), {{"", unnamed, 0xABCDEF01}});
    const std::string stored = ReadFile(ContainerPath());
    // The last 1024 bytes, or all of a shorter entry, are stored plain.
    const size_t plain = std::min<size_t>(size, 1024);
    EXPECT_EQ(stored.substr(stored.size() - plain), unnamed.substr(size - plain));
    if (size > 1024) {
      EXPECT_NE(stored.substr(stored.size() - size, 4), unnamed.substr(0, 4));
    }
    ASSERT_TRUE(Extract(u"sysmodel.bin"));
    EXPECT_EQ(Output(), unnamed);
  }
}

TEST_F(FileEmbedTest, PlainFileIsTheUnnamedEntry) {
  for (const std::string& contents : {RandomBytes(5000, 9), std::string(), std::string("DIC")}) {
    WriteFile(ContainerPath(), contents);
    t_fileEmbed container(Str(ContainerPath()));
    EXPECT_FALSE(container.IsPacked());
    ASSERT_TRUE(container.LoadDirectory());
    ASSERT_EQ(container.Directory().size(), 1u);
    EXPECT_EQ(container.Directory()[0].size, contents.size());
    EXPECT_EQ(container.Directory()[0].offset, 0u);
    EXPECT_STREQ(container.Directory()[0].name, "");

    ASSERT_TRUE(Extract(u"sysmodel.bin"));
    EXPECT_EQ(Output(), contents);
    EXPECT_FALSE(Extract(u"installbak.exe"));
  }
}

TEST_F(FileEmbedTest, MissingContainer) {
  t_fileEmbed container(Str(ContainerPath()));
  EXPECT_FALSE(container.IsPacked());
  ASSERT_TRUE(container.LoadDirectory());
  ASSERT_EQ(container.Directory().size(), 1u);
  EXPECT_EQ(container.Directory()[0].size, 0u);
  EXPECT_EQ(ExtractEntry("installbak.exe"), kExtractNotFound);
  EXPECT_EQ(ExtractEntry(nullptr), kExtractReadFailed);
  EXPECT_FALSE(FileExists(OutPath()));
}

TEST_F(FileEmbedTest, EmptyOutputPath) {
  WriteContainer(ContainerPath(), {{"", "x", 1}});
  t_fileEmbedImeModule module(Str(dir_.path()));
  t_errorChain chain;
  EXPECT_EQ(module.ExtractEntry(chain, nullptr, t_str()), kExtractNoOutput);
}

// Damaged and hostile containers: each fails with code 1, writes nothing and
// makes ExtractModule false.
TEST_F(FileEmbedTest, DamagedContainers) {
  std::string good;
  ASSERT_TRUE(BuildEmbedContainer(5, {{"TVIme_BackUp_installbak.exe", "MZ payload", 6}, {"", "u", 7}},
                                  &good));
  auto with = [&](size_t at, char xor_mask) {
    std::string s = good;
    s[at] ^= xor_mask;
    return s;
  };
  // The directory length lives at 32..35, scrambled; flipping one of its bits
  // changes the length.
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"corrupted directory byte", with(36 + 4 + 30, 0x01)},
      {"corrupted digest byte", with(20, 0x40)},
      {"directory length one larger", with(32, 0x01)},
      {"directory length far past the end", with(35, 0x40)},
      {"short header", good.substr(0, 10)},
      {"index block cut", good.substr(0, 30)},
      {"directory cut", good.substr(0, 36 + 100)},
      {"entry cut", good.substr(0, good.size() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ContainerPath(), c.bytes);
    EXPECT_EQ(ExtractEntry("installbak.exe"), kExtractReadFailed);
    EXPECT_EQ(ExtractEntry(nullptr), kExtractReadFailed);
    EXPECT_FALSE(FileExists(OutPath()));
    EXPECT_FALSE(Extract(u"installbak.exe"));
  }
}

// A container around a plain directory of (seed, size, name) entries and the
// given count word, with a valid digest, followed by `data`: the sizes need not
// match the data, which is what a hostile container looks like.
std::string FramedDirectory(const std::vector<std::tuple<uint32_t, uint32_t, std::string>>& entries,
                            int32_t count, const std::string& data);

TEST_F(FileEmbedTest, HostileDirectories) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  const std::string name = "TVIme_BackUp_installbak.exe";
  const Case cases[] = {
      {"huge count", FramedDirectory({{1, 4, name}}, 0x7FFFFFFF, "abcd"), kExtractOk},
      {"size past the end of the file", FramedDirectory({{1, 5000, name}}, 1, "abcd"),
       kExtractReadFailed},
      {"size of 4 GiB", FramedDirectory({{1, 0xFFFFFFFFu, name}}, 1, "abcd"), kExtractNotFound},
      {"offset that wraps past 32 bits",
       FramedDirectory({{1, 0xFFFFFF00u, "a"}, {1, 4, name}}, 2, "abcd"), kExtractNotFound},
      {"sizes that sum to a wrapped offset",
       FramedDirectory({{1, 0x80000000u, "a"}, {1, 0x80000000u, "b"}, {1, 4, name}}, 3, "abcd"),
       kExtractNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ContainerPath(), c.bytes);
    EXPECT_EQ(ExtractEntry("installbak.exe"), c.code);
    EXPECT_EQ(FileExists(OutPath()), c.code == kExtractOk);
    std::filesystem::remove(testing_support::FsPath(OutPath()));
  }
}

// Contents the writer cannot buffer (above 2^29 bytes): code 3, the writer's
// messages, no output. The container is a sparse file, so nothing large is
// written or read.
TEST_F(FileEmbedTest, ContentsTooLargeForTheWriter) {
  const uint32_t size = (1u << 29) + 1;
  std::string head = FramedDirectory({{1, size, "TVIme_BackUp_big.bin"}}, 1, "");
  WriteFile(ContainerPath(), head);
  std::filesystem::resize_file(testing_support::FsPath(ContainerPath()), head.size() + size);
  t_errorChain chain;
  EXPECT_EQ(ExtractEntry("big.bin", &chain), kExtractNoMemory);
  EXPECT_FALSE(FileExists(OutPath()));
  std::vector<std::u16string> entries;
  for (const t_errorChain::Entry* e = chain.First(); e; e = e->next) entries.emplace_back(e->text.Text());
  EXPECT_EQ(entries, (std::vector<std::u16string>{u"写文件失败：数据量太大: 536870913字节", u"写文件失败"}));
}

TEST_F(FileEmbedTest, ExistingOutputIsDeletedFirst) {
  WriteContainer(ContainerPath(), {{"TVIme_BackUp_installbak.exe", "new", 1}});
  WriteFile(OutPath(), "an old setup_old.exe that is longer");
  ASSERT_TRUE(Extract(u"installbak.exe"));
  EXPECT_EQ(Output(), "new");

  WriteFile(OutPath(), "old");
  EXPECT_FALSE(Extract(u"other.exe"));
  EXPECT_FALSE(FileExists(OutPath()));

  // A folder in the way is not deleted, and the extraction does not count.
  ASSERT_TRUE(std::filesystem::create_directory(testing_support::FsPath(OutPath())));
  EXPECT_FALSE(Extract(u"installbak.exe"));
}

// The extraction waits while another holder has the container's lock.
TEST_F(FileEmbedTest, WaitsForTheContainerLock) {
  WriteContainer(ContainerPath(), {{"TVIme_BackUp_installbak.exe", "locked", 1}});
  t_mutex lock;
  t_errorChain chain;
  ASSERT_TRUE(lock.Create(chain, u"Local\\tvim_dicexmutex"));
  ASSERT_TRUE(lock.Lock(chain));
  std::atomic<bool> done{false};
  std::thread extractor([&] {
    EXPECT_TRUE(Extract(u"installbak.exe"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_FALSE(FileExists(OutPath()));
  lock.Unlock();
  extractor.join();
  EXPECT_EQ(Output(), "locked");
}

std::string FramedDirectory(const std::vector<std::tuple<uint32_t, uint32_t, std::string>>& entries,
                            int32_t count, const std::string& data) {
  std::string directory(4, '\0');
  std::memcpy(directory.data(), &count, 4);
  for (const auto& [seed, size, name] : entries) {
    std::string entry(152, '\0');
    std::memcpy(entry.data(), &seed, 4);
    std::memcpy(entry.data() + 4, &size, 4);
    std::memcpy(entry.data() + 24, name.data(), name.size());
    directory += entry;
  }
  const base::MD5Digest digest = base::MD5Sum(directory.data(), directory.size());
  std::string file("DICT\0\0\0\0\x09\0\0\0\0\0\0\0", 16);
  file.append(reinterpret_cast<const char*>(digest.data()), 16);
  const uint32_t length = static_cast<uint32_t>(directory.size());
  file.append(reinterpret_cast<const char*>(&length), 4);
  file += directory;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(file.data());
  const uint32_t key = ApplyKeyStream(KeyStreamStart(9), bytes + 16, 20);
  ApplyKeyStream(key, bytes + 36, length);
  return file + data;
}

}  // namespace
