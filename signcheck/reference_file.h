// The signed reference file the signature self-test writes out and verifies,
// embedded at build time (the build setting SETUPMENDER_SIGNCHECK_REFERENCE, or
// a development file signed during the build).
#pragma once

#include <cstddef>

extern const unsigned char kReferenceFile[];
extern const size_t kReferenceFileSize;
