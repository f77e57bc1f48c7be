// Turning an installer into its setup bin: the selected payload items of the
// installer, nested ".tcpf" archives included, laid end to end.
#pragma once

#include <string>

namespace NsisExtractor {

// Writes the setup bin of the installer at `setup_path` to `bin_path`.
// On false, LastErrorText() holds the reason (possibly empty).
bool ExtractSetupToBin(const std::u16string& setup_path, const std::u16string& bin_path);

// The last failure message of an extraction run.
const std::u16string& LastErrorText();

}  // namespace NsisExtractor
