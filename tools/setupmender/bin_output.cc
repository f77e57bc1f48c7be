/*
 * Wraps the shared sibling-name helper, converting its string type on both sides.
 */
#include "tools/setupmender/bin_output.h"

#include "common/t_file.h"

namespace NsisExtractor {

std::u16string PartialBinPath(const std::u16string& bin_path) {
  const t_str partial = t_path::UnpredictableSibling(t_str(bin_path.c_str()), u".partial");
  // Copied with its length, because partial is destroyed on return.
  return std::u16string(partial.Text(), partial.Length());
}

}  // namespace NsisExtractor
