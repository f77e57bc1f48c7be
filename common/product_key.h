// The product's registry key, HKEY_LOCAL_MACHINE "Software\TorvaInput": the
// installation folder (default value), the installed "Version" and the
// machine-wide switch "NoCheckSignature".
#pragma once

#include "common/t_str.h"

inline constexpr char16_t kProductKey[] = u"Software\\TorvaInput";

// False only when "NoCheckSignature" is a non-zero REG_DWORD; a missing key or
// value, another type and 0 all leave the check on.
bool IsSignatureCheckRequired();

// The versioned product folder: the installation folder joined with the
// version. Without the key or the folder value the output is empty and the
// result false; without "Version" the output holds the installation folder
// alone and the result is false.
bool GetProductFolder(t_str& out);
