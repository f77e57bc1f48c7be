// libFuzzer target: PE headers, the resource walk and the version resource
// blocks over arbitrary bytes. Any data the readers hand back must lie inside
// the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/pe_image.h"
#include "platform/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  platform::ReadPeMachine(input);
  std::optional<platform::PeImage> image = platform::PeImage::Parse(input);
  if (!image) return 0;
  image->image_end();
  std::optional<std::span<const uint8_t>> version = image->VersionResource();
  if (!version) return 0;
  if (version->data() < data || version->data() + version->size() > data + size) std::abort();
  std::optional<platform::VersionResource> resource = platform::VersionResource::Parse(*version);
  if (!resource) return 0;
  for (const platform::LanguageAndCodePage& t : resource->translations()) {
    resource->QueryString(t.language, t.code_page, u"FileVersion");
  }
  return 0;
}
