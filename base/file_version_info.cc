#include "base/file_version_info.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/file.h"
#include "platform/pe_image.h"
#include "platform/user_language.h"

namespace base {
namespace {

// Enough for the headers of any image with a sensible section count.
constexpr size_t kHeaderReadBytes = 64 * 1024;
constexpr uint16_t kLatin1CodePage = 1252;

// Reads bytes [0, size) of the file into `buffer`, appending to what it holds.
bool ReadPrefix(File& file, size_t size, std::vector<uint8_t>* buffer) {
  const size_t have = buffer->size();
  if (size <= have) return true;
  buffer->resize(size);
  int got = file.ReadAtCurrentPos(reinterpret_cast<char*>(buffer->data() + have),
                                  static_cast<int>(size - have));
  if (got < 0) return false;
  buffer->resize(have + static_cast<size_t>(got));
  return true;
}

}  // namespace

FileVersionInfo::FileVersionInfo(platform::VersionResource resource)
    : resource_(std::move(resource)) {}

std::unique_ptr<FileVersionInfo> FileVersionInfo::CreateFileVersionInfo(std::u16string_view path) {
  File file(path, File::FLAG_OPEN | File::FLAG_READ);
  if (!file.IsValid()) return nullptr;
  const int64_t length = file.GetLength();
  if (length <= 0) return nullptr;
  const size_t limit = static_cast<size_t>(std::min<int64_t>(length, kMaxImageBytes));

  // The headers first; they say how far the section data reaches.
  std::vector<uint8_t> bytes;
  if (!ReadPrefix(file, std::min(limit, kHeaderReadBytes), &bytes)) return nullptr;
  std::optional<platform::PeImage> headers = platform::PeImage::Parse(bytes);
  if (!headers) return nullptr;
  const uint64_t end = std::min<uint64_t>(headers->image_end(), limit);
  if (!ReadPrefix(file, static_cast<size_t>(end), &bytes)) return nullptr;

  std::optional<platform::PeImage> image = platform::PeImage::Parse(bytes);
  if (!image) return nullptr;
  std::optional<std::span<const uint8_t>> data = image->VersionResource();
  if (!data) return nullptr;
  std::optional<platform::VersionResource> resource = platform::VersionResource::Parse(*data);
  if (!resource || resource->translations().empty()) return nullptr;
  return std::unique_ptr<FileVersionInfo>(new FileVersionInfo(std::move(*resource)));
}

std::u16string FileVersionInfo::file_version() const {
  return GetValue(u"FileVersion").value_or(std::u16string());
}

std::optional<std::u16string> FileVersionInfo::GetValue(std::u16string_view name) const {
  const platform::LanguageAndCodePage first = resource_.translations().front();
  const uint16_t user = platform::UserDefaultLanguage();
  const platform::LanguageAndCodePage order[] = {
      {first.language, first.code_page},
      {user, first.code_page},
      {first.language, kLatin1CodePage},
      {user, kLatin1CodePage},
  };
  for (const platform::LanguageAndCodePage& pair : order) {
    if (std::optional<std::u16string> value =
            resource_.QueryString(pair.language, pair.code_page, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace base
