// libFuzzer target for the container reader. The first input byte picks how
// the rest becomes "sysmodel.bin":
//   even: the bytes are the file as they stand (damaged headers, index blocks
//         and directories, short files);
//   odd:  the next four bytes give a directory length L, the next L bytes are
//         a plain directory and the remaining bytes the data area; the file is
//         framed with a valid header and digest so the directory's counts,
//         sizes and offsets are what gets exercised.
// Every input is then loaded, looked up and extracted as the install action
// does, unnamed entry and module alike.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "base/md5.h"
#include "container/embed_format.h"
#include "container/file_embed.h"
#include "platform/text.h"

namespace {

const std::string& WorkDir() {
  // $TMPDIR when set: a memory file system there spares the disk syncs of
  // the safe save on every run.
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/embed-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    return templ;
  }();
  return dir;
}

void AppendLe32(std::string* out, uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out->append(bytes, 4);
}

std::string Frame(const uint8_t* data, size_t size) {
  uint32_t length = 0;
  if (size >= 4) {
    std::memcpy(&length, data, 4);
    data += 4;
    size -= 4;
  }
  if (length > size) length = static_cast<uint32_t>(size);
  std::string directory(reinterpret_cast<const char*>(data), length);
  const base::MD5Digest digest = base::MD5Sum(directory.data(), directory.size());

  std::string file;
  AppendLe32(&file, kEmbedMagic);
  AppendLe32(&file, 0);
  AppendLe32(&file, 0x5EED);
  AppendLe32(&file, 0);
  file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  AppendLe32(&file, length);
  file += directory;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(file.data());
  const uint32_t key = ApplyKeyStream(KeyStreamStart(0x5EED), bytes + kEmbedHeaderSize, kEmbedIndexSize);
  ApplyKeyStream(key, bytes + kEmbedDirectoryOffset, length);
  file.append(reinterpret_cast<const char*>(data) + length, size - length);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string file = (data[0] & 1) ? Frame(data + 1, size - 1)
                                         : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(WorkDir() + "/sysmodel.bin", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const t_str folder(platform::Utf8ToUtf16(WorkDir()).c_str());
  const t_str output(platform::Utf8ToUtf16(WorkDir() + "/out.bin").c_str());

  t_fileEmbed container(t_str(folder.Text(), u"sysmodel.bin"));
  if (container.LoadDirectory()) {
    for (const t_embedRecord& record : container.Directory()) {
      if (record.name[kEmbedNameSize - 1] != '\0') abort();
    }
    container.FindEntry("TVIme_BackUp_installbak.exe");
  }
  t_fileEmbedImeModule module(folder);
  {
    t_errorChain chain;
    module.ExtractEntry(chain, nullptr, output);
  }
  ExtractModule(folder, t_str(u"installbak.exe"), output);
  return 0;
}
