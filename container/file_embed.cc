#include "container/file_embed.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "common/t_file.h"
#include "common/text_codec.h"

namespace {

constexpr char kPrefix[] = "TVIme_BackUp_";
constexpr char16_t kContainerName[] = u"sysmodel.bin";
constexpr char16_t kContainerLock[] = u"Local\\tvim_dicexmutex";

// A lookup name has 126 bytes and its NUL. Stored names may have 127, but a
// lookup that does not fit is not cut to fit: it matches nothing.
constexpr size_t kLookupNameSize = 127;

// A block of `size` bytes; a size of 0 still gives a block.
t_byteBlock AllocateContents(uint32_t size) { return AllocateBlock(std::max<uint32_t>(size, 1)); }

std::u16string_view View(const t_str& s) { return std::u16string_view(s.Text(), s.Length()); }

bool IsFile(const t_str& path) { return base::PathExists(View(path)) && !base::DirectoryExists(View(path)); }

}  // namespace

t_fileEmbed::t_fileEmbed(const t_str& path) : path_(path) {}

t_fileEmbed::~t_fileEmbed() = default;

bool t_fileEmbed::IsPacked() {
  t_errorChain chain;
  t_fileRead file;
  uint8_t magic[4];
  return file.Open(chain, path_) && file.Read(chain, magic, sizeof magic) && LoadLe32(magic) == magic_;
}

bool t_fileEmbed::LoadDirectory() {
  directory_.clear();
  t_errorChain chain;
  if (!IsPacked()) {
    // The whole file is the unnamed entry; a file that cannot be opened is an
    // empty one.
    t_embedRecord record;
    t_fileRead file;
    if (file.Open(chain, path_)) record.size = file.Size();
    directory_.push_back(record);
    return true;
  }
  t_fileRead file;
  uint8_t header[kEmbedHeaderSize];
  uint8_t block[kEmbedIndexSize];
  if (!file.Open(chain, path_) || !file.Read(chain, header, sizeof header) || LoadLe32(header) != magic_ ||
      !file.Read(chain, block, sizeof block)) {
    return false;
  }
  t_embedIndex index;
  const uint32_t key = DecodeEmbedIndex(LoadLe32(header + 8), block, &index);
  // A directory longer than the rest of the file cannot be read; refusing it
  // here spares the allocation a hostile length would ask for.
  if (index.directory_length > file.Size() - file.Position()) return false;
  t_byteBlock directory = AllocateContents(index.directory_length);
  if (!directory || !file.Read(chain, directory.get(), index.directory_length)) return false;
  return DecodeEmbedDirectory(key, index, directory.get(), &directory_);
}

int t_fileEmbed::FindEntry(const char* name) const {
  for (size_t i = 0; i < directory_.size(); ++i) {
    if (EmbedNameEquals(directory_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

t_fileEmbedEx::t_fileEmbedEx(const t_str& folder)
    : folder_(folder), container_(t_str(folder.Text(), kContainerName)) {
  std::memset(prefix_, 0, sizeof prefix_);
  std::memcpy(prefix_, kPrefix, sizeof kPrefix);
  // Without the mutex the object still works; Lock then fails.
  t_errorChain chain;
  mutex_.Create(chain, kContainerLock);
}

t_fileEmbedEx::~t_fileEmbedEx() = default;

int t_fileEmbedEx::ExtractEntry(t_errorChain& chain, const char* name, const t_str& out_path) {
  if (out_path.Length() == 0) return kExtractNoOutput;

  char lookup[kLookupNameSize] = {};
  if (name != nullptr && !EmbedNameEquals(name, "sysmodel.bin")) {
    const size_t prefix_length = std::strlen(prefix_);
    const size_t name_length = std::strlen(name);
    if (prefix_length + name_length >= sizeof lookup) return kExtractNotFound;
    std::memcpy(lookup, prefix_, prefix_length);
    std::memcpy(lookup + prefix_length, name, name_length);
  }

  // The reading steps' messages are not the caller's concern.
  t_errorChain reading;
  t_fileRead file;
  t_byteBlock contents;
  uint32_t size = 0;
  if (lookup[0] == '\0' && !container_.IsPacked()) {
    if (!file.Open(reading, container_.Path())) return kExtractReadFailed;
    size = file.Size();
    contents = AllocateContents(size);
    if (!contents) return kExtractNoMemory;
    if (!file.Read(reading, contents.get(), size)) return kExtractReadFailed;
  } else {
    if (!container_.LoadDirectory()) return kExtractReadFailed;
    const int index = container_.FindEntry(lookup);
    if (index < 0) return kExtractNotFound;
    const t_embedRecord& record = container_.Directory()[size_t(index)];
    size = record.size;
    if (!file.Open(reading, container_.Path())) return kExtractReadFailed;
    // Contents that run past the end of the file cannot be read; checked
    // before the allocation so a damaged size does not reserve memory.
    if (uint64_t(record.offset) + size > file.Size()) return kExtractReadFailed;
    contents = AllocateContents(size);
    if (!contents) return kExtractNoMemory;
    if (!file.Seek(reading, record.offset) || !file.Read(reading, contents.get(), size)) {
      return kExtractReadFailed;
    }
    // The unnamed entry keeps its last bytes plain; one no longer than that
    // tail is stored plain whole.
    uint32_t scrambled = size;
    if (lookup[0] == '\0') scrambled = size > container_.PlainTail() ? size - container_.PlainTail() : 0;
    ApplyKeyStream(KeyStreamStart(record.seed), contents.get(), scrambled);
  }
  file.Close();

  // Contents the writer cannot hold (above 512 MiB) give no output file.
  t_fileBufWrite writer;
  if (!writer.Write(chain, contents.get(), size)) return kExtractNoMemory;
  contents.reset();
  writer.SaveTo(chain, out_path);
  return kExtractOk;
}

bool ExtractModule(const t_str& folder, const t_str& module, const t_str& out_path) {
  if (IsFile(out_path)) t_path::DeleteFileQuiet(out_path);

  t_fileEmbedImeModule container(folder);
  t_errorChain chain;
  t_mutex::t_locker locker;
  if (container.Mutex().Lock(chain)) locker.Hold(&container.Mutex());

  // A name that does not fit 127 bytes of code page 936 is no name of the
  // container; it is not looked up at all.
  char name[kEmbedNameSize];
  int code = kExtractNotFound;
  if (WideToCp936(module.Text(), name, sizeof name) > 0) code = container.ExtractEntry(chain, name, out_path);
  return code == kExtractOk && IsFile(out_path);
}
