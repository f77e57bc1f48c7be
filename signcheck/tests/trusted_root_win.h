// The machine's trusted root store (the LocalMachine "Root" system store) for
// the Windows tests and for a Wine prefix that runs the tool: what a
// deployment does for its own certification authority.
#pragma once

#include <string>

namespace signcheck_test {

// A certificate in DER form from `bytes`, which hold DER or PEM text (the
// first certificate of a PEM file). Empty when there is none.
std::string CertificateDer(const std::string& bytes);

// Adds the DER certificate to the machine's root store, replacing an equal
// one, and checks that the store then holds it. False with `error` set when
// it cannot.
bool TrustRoot(const std::string& der, std::string* error);

// Takes the DER certificate out of the machine's root store; true when the
// store no longer holds it.
bool DistrustRoot(const std::string& der, std::string* error);

}  // namespace signcheck_test
