// Whole-file reads and safe saves for the commands' input and output files.
#include <string>

#include "base/file.h"
#include "common/t_file.h"
#include "platform/text.h"
#include "tools/admin/admin_commands.h"

namespace admin {

bool ReadWholeFile(const std::string& path, std::string* out) {
  base::File file(platform::Utf8ToUtf16(path), base::File::FLAG_OPEN | base::File::FLAG_READ);
  if (!file.IsValid()) return false;
  // Cleared only after the open succeeds, so a file that cannot be opened leaves *out alone, while
  // a read error later on leaves the part read so far.
  out->clear();
  char buf[65536];
  for (;;) {
    const int n = file.ReadAtCurrentPos(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool SaveWholeFile(const std::string& path, const std::string& bytes) {
  // The size is narrowed to uint32_t below, so contents beyond the buffer's capacity are turned
  // down before anything is written.
  if (bytes.size() > t_fileBufWrite::kMaxCapacity) return false;
  t_errorChain chain;
  t_fileBufWrite image;
  return image.Write(chain, bytes.data(), static_cast<uint32_t>(bytes.size())) &&
         image.SaveTo(chain, t_str(platform::Utf8ToUtf16(path).c_str()));
}

}  // namespace admin
