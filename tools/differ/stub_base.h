// The installer programs (stubs) of the NSIS release the differ was built
// with, laid end to end. A new installer's own program is in no setup bin, so
// patches for installers let the delta copy from these as well; the stubs are
// embedded at build time from the nsis package's Stubs folder.
#pragma once

#include <cstdint>
#include <span>

namespace differ {

std::span<const uint8_t> NsisStubBase();

}  // namespace differ
