// Adds certificates (PEM or DER files) to the machine's trusted root store, so
// that files signed under them verify in this Windows installation or Wine
// prefix. Exit status 0 when every certificate is in the store, 1 otherwise.
//
// usage: add_trusted_root CERTIFICATE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "signcheck/tests/trusted_root_win.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: add_trusted_root CERTIFICATE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string der = signcheck_test::CertificateDer(bytes);
    std::string error;
    if (!in.good() && !in.eof()) {
      error = "cannot read the file";
    } else if (der.empty()) {
      error = "no certificate in the file";
    } else if (signcheck_test::TrustRoot(der, &error)) {
      continue;
    }
    std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
    status = 1;
  }
  return status;
}
