// The commands of setupmender-admin. Each takes the arguments after its own
// name and returns the process exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <string>
#include <vector>

namespace admin {

using Args = std::vector<std::string>;

// Runs the command named by args[0] with the rest; the usage for an unknown
// or missing command.
int Dispatch(const Args& args);

// reg add|query|delete with reg.exe's switches, on the registry store (POSIX
// only: Windows has reg.exe).
int RunReg(const Args& args);

// container pack|list|extract: the product's data container.
int RunContainer(const Args& args);

// settings decrypt|encrypt FILE OUT: encrypted settings files and their text.
int RunSettings(const Args& args);

// signature [--json] FILE: the rebuilt-installer signature check; prints its
// code and the verdict behind it.
int RunSignature(const Args& args);

// release --new=NEW --old=OLD... --out=DIR: checked patches from every old
// installer to the new one, and the manifest an update server hands out.
int RunRelease(const Args& args);

// Reads the whole file `path` (UTF-8). False when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);

// Writes a command's output file through the foundation's safe save (a
// ".tvbak" sibling, synced, then moved over `path`), so a write that fails
// part way (a full disk) leaves `path` as it was. False on any failure.
bool SaveWholeFile(const std::string& path, const std::string& bytes);

}  // namespace admin
