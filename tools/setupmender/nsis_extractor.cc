#include "tools/setupmender/nsis_extractor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/file.h"
#include "base/logging.h"
#include "base/md5.h"
#include "platform/pe_image.h"
#include "tools/setupmender/archive_7z.h"
#include "tools/setupmender/archive_callback.h"
#include "tools/setupmender/archive_library.h"
#include "tools/setupmender/bin_output.h"

namespace NsisExtractor {

namespace {

using archive_7z::ArchiveExtractCallback;
using archive_7z::ArchiveLibrary;
using archive_7z::IInArchive;
using archive_7z::ScopedRef;

// How far into a stream a handler may look for the start of the archive.
constexpr uint64_t kMaxCheckStartPosition = 0x800000;
// Every item, extracted for real.
constexpr uint32_t kAllItems = 0xFFFFFFFF;

// Items that are never written: they differ between builds of the same
// product content (the generated uninstaller, per-build settings and data)
// or are the installer's own plug-ins.
constexpr std::array<std::u16string_view, 5> kExcludedItemSuffixes = {
    u"Uninstall\\Uninstall.exe", u"punctures.ini", u"tvim_InputStr.bin", u"$PLUGINSDIR\\System.dll",
    u"$PLUGINSDIR\\InstallOptions.dll"};

// Nested archives below this many levels are not opened, so an archive that
// (directly or through others) contains itself cannot recurse without end.
constexpr int kMaxNestingDepth = 16;

// The digests of the items met in the current run, across nested archives.
std::unordered_set<std::string> written_digests;
// The message of the last failed run.
std::u16string last_error_text;

// Writes the ERROR line at the caller's line, so that it names the step that
// failed, and keeps the message as the run's last error.
// (__builtin_FILE and __builtin_LINE as default arguments give the caller's
// place on every compiler the project builds with; clang 14 lacks
// std::source_location.)
void Fail(std::u16string message, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  base::LogMessage(file, line, base::LOG_ERROR).stream() << message;
  last_error_text = std::move(message);
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool EndsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view suffix) {
  if (suffix.size() > text.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char16_t a, char16_t b) { return AsciiLower(a) == AsciiLower(b); });
}

bool IsArmPath(std::u16string_view path) {
  std::u16string lowered(path);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLower);
  return lowered.find(u"_arm") != std::u16string::npos;
}

bool IsExcludedItem(std::u16string_view path) {
  return std::any_of(
      kExcludedItemSuffixes.begin(), kExcludedItemSuffixes.end(),
      [&](std::u16string_view suffix) { return EndsWithIgnoringAsciiCase(path, suffix); });
}

bool IsArmExecutable(const uint8_t* data, uint32_t size) {
  std::optional<uint16_t> machine = platform::ReadPeMachine(std::span(data, size));
  return machine && (*machine == platform::kMachineArm || *machine == platform::kMachineArmNt ||
                     *machine == platform::kMachineArm64);
}

// One extraction run: the library, the bin being written and the run's ZIP
// handler, shared by the installer's top level and every nested archive.
struct Run {
  const ArchiveLibrary& library;
  base::File& bin;
  bool write_failed = false;
  // The installer's own extraction: its items are appended by it, in turn
  // with its decoding; members of nested archives are appended here, after
  // the item before them.
  ArchiveExtractCallback* top_level = nullptr;
  // Why the bin is not the installer's: the first item or nested archive
  // that failed to extract. The run then fails, as a bin with missing or
  // damaged bytes must never pass for the installer's bin.
  std::u16string fault;

  void Fault(std::u16string message) {
    LOG(ERROR) << message;
    if (fault.empty()) fault = std::move(message);
  }
};

bool WriteItemToBin(Run& run, IInArchive* zip, int depth, const std::u16string& archive,
                    const std::u16string& path, const uint8_t* data, uint32_t size);

// An item's path for messages: inside a nested archive, the archive's own
// path comes first.
std::u16string ItemName(const std::u16string& archive, const std::u16string& path) {
  return archive.empty() ? path : archive + u"\\" + path;
}

// Records the failures of one extraction: items the library could not
// extract whole, or the extraction itself.
void CheckExtraction(Run& run, bool extracted, const ArchiveExtractCallback& callback,
                     const std::u16string& archive, const std::u16string& archive_name) {
  if (callback.failed_items() != 0) {
    run.Fault(u"Extract item failed #" + ItemName(archive, callback.first_failed_path()));
  } else if (!extracted) {
    run.Fault(u"Extract archive failed #" + archive_name);
  }
}

// Extracts the nested archive `archive` held in memory through `zip`, which
// must not be in the middle of an extraction. Its members go through the
// item rules at `depth`.
void ExtractNestedArchive(Run& run, IInArchive* zip, int depth, const std::u16string& archive,
                          const uint8_t* data, uint32_t size) {
  ScopedRef<archive_7z::InMemoryStream> stream(new archive_7z::InMemoryStream(data, size));
  if (zip->Open(stream.get(), &kMaxCheckStartPosition, nullptr) != archive_7z::S_OK) {
    Fail(u"Open tcpf failed");
    return;
  }
  // While `zip` extracts this archive it cannot open another one, so a
  // ".tcpf" member is opened by a ZIP handler of its own (null here).
  ScopedRef<ArchiveExtractCallback> callback(new ArchiveExtractCallback(
      zip, run.library.sys_free_string(),
      [&run, depth, &archive](const std::u16string& path, const uint8_t* item, uint32_t item_size) {
        return WriteItemToBin(run, nullptr, depth, archive, path, item, item_size);
      }));
  const bool extracted = zip->Extract(nullptr, kAllItems, 0, callback.get()) == archive_7z::S_OK;
  CheckExtraction(run, extracted, *callback.get(), archive, archive);
}

void AppendToBin(Run& run, const uint8_t* data, uint32_t size) {
  constexpr uint32_t kChunk = 1u << 30;  // the kit writes with an int count
  for (uint32_t done = 0; done < size;) {
    int chunk = static_cast<int>(std::min(kChunk, size - done));
    if (run.bin.WriteAtCurrentPos(reinterpret_cast<const char*>(data + done), chunk) != chunk) {
      run.write_failed = true;
      return;
    }
    done += static_cast<uint32_t>(chunk);
  }
}

// The item rules, first match decides; true when the item's own bytes go to
// the bin (a nested archive's never do: its members take its place). An
// item of the installer's top level is appended by the installer's
// extraction, a member of a nested archive here. `archive` names the nested
// archive the item comes from (empty at the installer's top level). `zip` is
// the handler for a nested archive met at this level; null means one is made
// for it.
bool WriteItemToBin(Run& run, IInArchive* zip, int depth, const std::u16string& archive,
                    const std::u16string& path, const uint8_t* data, uint32_t size) {
  if (IsArmPath(path)) return false;
  if (IsExcludedItem(path)) return false;
  if (EndsWithIgnoringAsciiCase(path, u".tcpf")) {
    if (depth >= kMaxNestingDepth) {
      Fail(u"Open tcpf failed");
      return false;
    }
    const std::u16string nested = ItemName(archive, path);
    if (zip) {
      ExtractNestedArchive(run, zip, depth + 1, nested, data, size);
      return false;
    }
    ScopedRef<IInArchive> own_zip = run.library.CreateHandler(archive_7z::CLSID_ZipHandler);
    if (!own_zip) {
      Fail(u"CreateObject ZIP failed");
      return false;
    }
    ExtractNestedArchive(run, own_zip.get(), depth + 1, nested, data, size);
    return false;
  }
  // An item of the installer's top level may have been digested ahead by
  // the extraction's digest threads.
  const std::optional<base::MD5Digest> digested_ahead =
      depth == 0 ? run.top_level->DigestOfCurrentItem() : std::nullopt;
  std::string digest =
      base::MD5DigestToBase16(digested_ahead ? *digested_ahead : base::MD5Sum(data, size));
  if (!written_digests.insert(std::move(digest)).second) return false;
  if (IsArmExecutable(data, size)) return false;
  // The installer's extraction appends its own items.
  if (depth == 0) return true;
  run.top_level->WaitForAppend();
  AppendToBin(run, data, size);
  return true;
}

}  // namespace

bool ExtractSetupToBin(const std::u16string& setup_path, const std::u16string& bin_path) {
  // Declared in creation order, so they are released in reverse: bin file,
  // input stream, ZIP handler, NSIS handler, library.
  ArchiveLibrary library;
  const std::u16string library_path = ArchiveLibrary::DefaultPath();
  switch (library.Load(library_path)) {
    case ArchiveLibrary::LoadResult::kOk:
      break;
    case ArchiveLibrary::LoadResult::kNotFound:
      last_error_text = u"7z.dll not found #" + library_path;
      return false;
    case ArchiveLibrary::LoadResult::kNoCreateObject:
      Fail(u"CreateObject not found");
      return false;
    case ArchiveLibrary::LoadResult::kUnsupportedInterface:
      Fail(u"7z.dll interface type not supported #" + library_path);
      return false;
  }
  ScopedRef<IInArchive> nsis = library.CreateHandler(archive_7z::CLSID_NsisHandler);
  if (!nsis) {
    Fail(u"CreateObject NSIS failed");
    return false;
  }
  ScopedRef<IInArchive> zip = library.CreateHandler(archive_7z::CLSID_ZipHandler);
  if (!zip) {
    Fail(u"CreateObject ZIP failed");
    return false;
  }

  ScopedRef<archive_7z::InFileStream> stream(new archive_7z::InFileStream);
  stream->file() = base::File(setup_path, base::File::FLAG_OPEN | base::File::FLAG_READ);
  if (!stream->file().IsValid()) {
    Fail(u"Open archive file failed #" + setup_path);
    return false;
  }
  if (nsis->Open(stream.get(), &kMaxCheckStartPosition, nullptr) != archive_7z::S_OK) {
    Fail(u"Open archive failed");
    return false;
  }
  // The bin is written aside and moved into place only when complete
  // (bin_output.h).
  const bool in_place = !WrittenAside(bin_path);
  const std::u16string partial_path = in_place ? bin_path : PartialBinPath(bin_path);
  // Creating the bin over the installer, through any name or link of it,
  // would destroy the installer while it is being read. (A partial bin's
  // name is a new one.)
  if (SameFile(setup_path, bin_path)) {
    Fail(u"Bin file is the setup file #" + bin_path);
    return false;
  }
  base::File bin(partial_path,
                 (in_place ? base::File::FLAG_CREATE_ALWAYS : base::File::FLAG_CREATE_NEW) | base::File::FLAG_WRITE);
  if (!bin.IsValid()) {
    Fail(u"Open bin file failed #" + bin_path);
    return false;
  }

  written_digests.clear();
  Run run{library, bin, false, nullptr, {}};
  // The rules and the digests run on a worker and the appends on a writer,
  // while the library goes on decoding, so the library's decoding sets the
  // pace.
  ScopedRef<ArchiveExtractCallback> callback(new ArchiveExtractCallback(
      nsis.get(), library.sys_free_string(),
      [&run, &zip](const std::u16string& path, const uint8_t* data, uint32_t size) {
        return WriteItemToBin(run, zip.get(), 0, u"", path, data, size);
      },
      archive_7z::Delivery::kOnWorker,
      [&run](const uint8_t* data, uint32_t size) { AppendToBin(run, data, size); }));
  run.top_level = callback.get();
  // A cut or damaged installer extracts "successfully" with failed items; its
  // bin lacks bytes, so the run fails.
  const bool extracted = nsis->Extract(nullptr, kAllItems, 0, callback.get()) == archive_7z::S_OK;
  callback->Finish();
  CheckExtraction(run, extracted, *callback.get(), u"", setup_path);
  callback.reset();
  bin.Close();
  if (run.write_failed || !run.fault.empty()) {
    if (!in_place) base::DeleteFile(partial_path, false);
    // A bin with missing bytes must never pass for the installer's bin.
    if (run.write_failed) {
      Fail(u"Write bin file failed #" + bin_path);
    } else {
      last_error_text = run.fault;
    }
    return false;
  }
  if (!in_place && !MoveIntoPlace(partial_path, bin_path)) {
    base::DeleteFile(partial_path, false);
    Fail(u"Write bin file failed #" + bin_path);
    return false;
  }
  return true;
}

const std::u16string& LastErrorText() { return last_error_text; }

}  // namespace NsisExtractor
