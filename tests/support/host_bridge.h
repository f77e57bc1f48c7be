// Running programs of the Linux host from a Windows test program under Wine
// (Windows build only).
//
// Wine starts a host program handed to CreateProcessW, but does not track it:
// there is no process handle to wait on and no exit code. So the program runs
// inside a small shell wrapper that writes the program's output and exit
// status into files of a folder both sides reach, and the Windows side waits
// until the status file appears. The wrapper writes the status file last, by
// renaming it into place, so a status file that exists is complete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// The host path of a Windows path (wine_get_unix_file_name); nothing when not
// under Wine or when the path has none.
std::optional<std::string> WineHostPath(const std::string& windows_path);

// Whether `text` is an absolute Windows path ("X:\...", "X:/..." or "\\...").
bool IsAbsoluteWindowsPath(const std::string& text);

// Runs `argv` (host paths, argv[0] a program the shell finds) on the host in
// the host form of this process's current folder, with `env` entries
// "NAME=VALUE" added to the environment and standard input empty. The exit
// code is the shell's status (128 + N for a signal N), -1 when the program is
// not found or the host cannot be reached (`err` then says why).
RunResult RunOnHost(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// One command line from `argv` by the CommandLineToArgvW rules, UTF-16.
std::wstring BuildCommandLine(const std::vector<std::wstring>& argv);

// The stand-in program of WriteScriptProgram carries its shell script after
// its image: the script, its size as 8 bytes little-endian, then the mark
// "SMSCRIPT". StandInTrailer gives those bytes for a script; StandInScript
// finds the script again in the bytes of a stand-in's file, nothing when
// there is none.
std::string StandInTrailer(const std::string& script);
std::optional<std::string> StandInScript(const std::string& image);

// UTF-8 to UTF-16 and back, for the Win32 calls.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace testing_support
