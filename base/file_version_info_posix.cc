/*
 * Reads the version resource of a PE file with ordinary file reads. Creation loads a first chunk,
 * parses its headers to learn how far the image reaches, extends the same buffer to that point and
 * parses again. The version resource found there supplies the first translation, the fixed
 * information and the later string lookups.
 */
#include "base/file_version_info.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/file.h"
#include "platform/pe_image.h"

namespace base {
namespace {

// Enough for the headers of any image with a sensible section count.
constexpr size_t kHeaderReadBytes = 64 * 1024;

// Reads bytes [0, size) of the file into `buffer`, appending to what it holds.
bool ReadPrefix(File& file, size_t size, std::vector<uint8_t>* buffer) {
  // The file position must equal the buffer's size, as the new bytes go behind the old. With
  // 65,536 held and 100,000 wanted, 34,464 are read.
  const size_t have = buffer->size();
  if (size <= have) return true;
  buffer->resize(size);
  int got = file.ReadAtCurrentPos(reinterpret_cast<char*>(buffer->data() + have),
                                  static_cast<int>(size - have));
  if (got < 0) return false;
  // A file that ends early leaves a shorter buffer and still counts as success.
  buffer->resize(have + static_cast<size_t>(got));
  return true;
}

}  // namespace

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
  // The end comes from the file's own headers; the limit keeps a huge claim from driving the
  // allocation.
  const uint64_t end = std::min<uint64_t>(headers->image_end(), limit);
  if (!ReadPrefix(file, static_cast<size_t>(end), &bytes)) return nullptr;

  // The first parse saw only the leading chunk; this one covers the extended buffer.
  std::optional<platform::PeImage> image = platform::PeImage::Parse(bytes);
  if (!image) return nullptr;
  std::optional<std::span<const uint8_t>> data = image->VersionResource();
  if (!data) return nullptr;
  std::optional<platform::VersionResource> resource = platform::VersionResource::Parse(*data);
  if (!resource || resource->translations().empty()) return nullptr;
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FileVersionInfo> info(new FileVersionInfo);
  info->first_translation_ = resource->translations().front();
  info->fixed_ = resource->fixed_file_info();
  info->resource_ = std::move(resource);
  return info;
}

std::optional<std::u16string> FileVersionInfo::QueryString(uint16_t language, uint16_t code_page,
                                                           std::u16string_view name) const {
  // Creation fills resource_ before handing the object out, so it holds a value here.
  return resource_->QueryString(language, code_page, name);
}

}  // namespace base
