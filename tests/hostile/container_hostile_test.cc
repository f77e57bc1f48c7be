// Product data containers whose directory claims huge counts, sizes and
// lengths, through "setupmender-admin container list|extract": the reader
// refuses what lies outside the file without reserving memory for it, the
// extraction fails with exit status 1 and no output file is left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/md5.h"
#include "container/embed_format.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kBackupName[] = "TVIme_BackUp_installbak.exe";
constexpr uint32_t kIndexSeed = 0x5EED;

// Copies the value's four bytes as they lie in memory, so the host's byte order goes into the
// file.
void Append32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

struct Entry {
  // Padded with NULs, or cut, to kEmbedNameSize when the directory is built.
  std::string name;
  uint32_t size;  // what the directory claims
  // Start of the key stream for this entry's data; it must match the seed given to Scrambled, or
  // the extracted bytes differ.
  uint32_t seed;
};

// A directory of `count` (as stored) over `entries`, then `data` as the
// entry area. The index block and digest are right, so only the directory's
// claims are hostile. `directory_length` replaces the true length when set.
std::string Container(int32_t count, const std::vector<Entry>& entries, const std::string& data,
                      uint32_t directory_length = 0) {
  std::string directory;
  Append32(&directory, static_cast<uint32_t>(count));
  // Each record is seed, size, the zeroed extra field, then the name at fixed width, so every
  // record has the same length whatever the entry claims.
  for (const Entry& e : entries) {
    Append32(&directory, e.seed);
    Append32(&directory, e.size);
    directory.append(kEmbedExtraSize, '\0');
    std::string name = e.name;
    name.resize(kEmbedNameSize, '\0');
    directory += name;
  }
  // The digest covers the plain directory, so it has to be taken before the scrambling below.
  const base::MD5Digest digest = base::MD5Sum(directory.data(), directory.size());
  std::string file;
  Append32(&file, kEmbedMagic);
  Append32(&file, 0);
  Append32(&file, kIndexSeed);
  Append32(&file, 0);
  file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Only this field takes the false length; the digest and the scrambling still use the
  // directory's real size.
  Append32(&file, directory_length ? directory_length : static_cast<uint32_t>(directory.size()));
  file += directory;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(file.data());
  // One key stream runs through the index block and on into the directory: the key returned by the
  // first call starts the second, so the two calls can't be swapped. The header before them stays
  // plain and carries the seed.
  const uint32_t key = ApplyKeyStream(KeyStreamStart(kIndexSeed), bytes + kEmbedHeaderSize, kEmbedIndexSize);
  ApplyKeyStream(key, bytes + kEmbedDirectoryOffset, directory.size());
  return file + data;
}

// `plain` scrambled as the entry with `seed` stores it.
std::string Scrambled(std::string plain, uint32_t seed) {
  ApplyKeyStream(KeyStreamStart(seed), reinterpret_cast<uint8_t*>(plain.data()), plain.size());
  return plain;
}

class ContainerHostile : public ::testing::Test {
 protected:
  RunResult Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing_support::ToolProgram("setupmender-admin"), "container"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProgram(argv, {"XDG_RUNTIME_DIR=" + dir_.path()});
  }

  RunResult Extract(const std::string& container) {
    WriteFile(dir_.Join("sysmodel.bin"), container);
    // The stale output makes the later check stronger: a refused container must also remove this
    // file, not merely write nothing.
    WriteFile(dir_.Join("out.exe"), "left by an earlier run");
    return Admin({"extract", dir_.path(), "installbak.exe", dir_.Join("out.exe")});
  }

  TempDir dir_;
};

TEST_F(ContainerHostile, ACountBeyondTheDirectoryIsCutToTheEntriesPresent) {
  const std::string backup = "MZ the installer backup";
  // One entry is present while the count claims 2, 1000 or 2147483647. The listing must still be
  // the single line with size 23, the length of the backup text.
  for (int32_t count : {2, 1000, 0x7FFFFFFF}) {
    SCOPED_TRACE(count);
    RunResult r = Extract(Container(count, {{kBackupName, uint32_t(backup.size()), 77}}, Scrambled(backup, 77)));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_.Join("out.exe")), backup);
    RunResult list = Admin({"list", dir_.Join("sysmodel.bin")});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, std::string(kBackupName) + "\t" + std::to_string(backup.size()) + "\n");
  }
}

TEST_F(ContainerHostile, ClaimsBeyondTheFileFailWithoutOutput) {
  const std::string backup = "MZ the installer backup";
  const uint32_t n = static_cast<uint32_t>(backup.size());
  const std::string data = Scrambled(backup, 77);
  // With n = 23, the sizes run from 24, one byte too many, up to 0xFFFFFFF0. The earlier entry of
  // 0xFFFFFF00 is 256 short of 2^32, so a position summed in 32 bits could wrap round to a small
  // one; 0x10000000 tests the same push without nearing the wrap. A directory length of 2 doesn't
  // even cover the four-byte count.
  const struct {
    const char* name;
    std::string container;
  } cases[] = {
      {"negative count", Container(-1, {{kBackupName, n, 77}}, data)},
      {"most negative count", Container(INT32_MIN, {{kBackupName, n, 77}}, data)},
      {"entry size near 4 GiB", Container(1, {{kBackupName, 0xFFFFFFF0u, 77}}, data)},
      {"entry size of 600 MiB in a small file", Container(1, {{kBackupName, 600u << 20, 77}}, data)},
      {"entry one byte past the end", Container(1, {{kBackupName, n + 1, 77}}, data)},
      {"earlier entry pushes the backup past 4 GiB",
       Container(2, {{"other.bin", 0xFFFFFF00u, 1}, {kBackupName, n, 77}}, data)},
      {"earlier entry pushes the backup past the end",
       Container(2, {{"other.bin", 0x10000000u, 1}, {kBackupName, n, 77}}, data)},
      {"directory length near 4 GiB", Container(1, {{kBackupName, n, 77}}, data, 0xFFFFFFF0u)},
      {"directory length past the end", Container(1, {{kBackupName, n, 77}}, data, 0x100000u)},
      {"directory length too short for the count", Container(1, {{kBackupName, n, 77}}, data, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Extract(c.container);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The whole error text is compared, so one extra line of output fails the case too.
    EXPECT_EQ(r.err, "cannot extract installbak.exe from " + dir_.path() + "\n");
    EXPECT_FALSE(FileExists(dir_.Join("out.exe")));
    RunResult list = Admin({"list", dir_.Join("sysmodel.bin")});
    // Listing may succeed or refuse, as it need not touch the entry's data; a crash or any other
    // status fails.
    EXPECT_TRUE(list.exit_code == 0 || list.exit_code == 1) << list.exit_code << list.err;
  }
}

}  // namespace
