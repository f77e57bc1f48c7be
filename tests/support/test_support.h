// Shared helpers for the tests: temporary folders, fixture files, installers
// built with makensis, and running the tool's programs.
//
// Paths are UTF-8 text. On Windows they are Windows paths ("C:\\...",
// "Z:\\work\\..."); the tests there run under Wine, and the Linux tools that
// make fixtures (makensis, osslsigncode, openssl, python3, sh) run on the Linux
// host through Wine's start of host programs (see RunProgram).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, deleted with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// The path separator, and the ending of a program's file name.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr char kExeSuffix[] = ".exe";
#else
inline constexpr char kSeparator = '/';
inline constexpr char kExeSuffix[] = "";
#endif

// `dir` and `name` joined with one separator.
std::string PathJoin(const std::string& dir, const std::string& name);

// A UTF-8 path as a std::filesystem path (UTF-16 on Windows).
std::filesystem::path FsPath(const std::string& path);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The names of the entries of `folder` that end with `suffix` (for example
// the temporary files a save leaves behind), sorted.
std::vector<std::string> NamesEndingWith(const std::string& folder, const std::string& suffix);

// Writes `text` to `path` and makes it executable. Throws on failure. On
// Windows a file is a program by its content, so this only writes it: a shell
// script written this way is no Windows program (WriteScriptProgram makes one).
void WriteExecutable(const std::string& path, const std::string& text);

// Writes a program at `path` that runs the shell script `body` (the text after
// "#!/bin/sh") with the arguments it is started with, and ends with the
// script's exit status and output. On POSIX this is the script itself. On
// Windows it is the test stand-in program carrying the script, which runs it
// on the Linux host through Wine: the script's arguments are the program's own
// (Windows paths stay in Windows form), paths written into `body` must be host
// paths (HostPath), and a script killed by signal N ends the program with
// 128 + N as the shell reports it.
void WriteScriptProgram(const std::string& path, const std::string& body);

// `path` as the Linux host sees it: the path itself on POSIX; on Windows under
// Wine the host path of a Windows path (wine_get_unix_file_name). Throws when
// there is none.
std::string HostPath(const std::string& path);

// Whether the tests run under Wine (ntdll exports wine_get_version); always
// false on POSIX. Cases whose outcome depends on where Wine departs from
// Windows are skipped under Wine, with the reason.
bool UnderWine();

// Makes `link` a symbolic link to `target`, as another program could (under
// Wine a host link, which Windows programs see through drive Z:; Windows
// itself lets only privileged users make one). Throws on failure.
void MakeSymlink(const std::string& target, const std::string& link);

// The folder of the running test program.
std::string TestProgramDir();

// An exclusive lock on the file `path` (created when missing), held for the
// life of the object, for work that test processes must not do at the same
// time. Throws when the lock cannot be taken.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& path);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

 private:
  intptr_t handle_;
};

// Fixtures that every test process of a build shares (ctest runs each test in
// a process of its own). The folder `dir` is emptied and filled by `make` in
// the first process that needs it, under a lock so that processes started
// together wait for it; later processes find it made. It is made again when
// the files of `made_from` (test programs, tools, key material: their sizes
// and modification times) are no longer the ones it was made from, or when an
// earlier `make` did not finish.
void MakeSharedFixtures(const std::string& dir, const std::vector<std::string>& made_from,
                        const std::function<void()>& make);

// Sets (or, with no value, unsets) an environment variable for the life of the
// object and restores the earlier state afterwards. On Windows the CRT's copy
// (getenv) and the process environment (GetEnvironmentVariableW, children)
// change together, and an empty value unsets the variable (Windows keeps no
// empty variables).
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name, const std::optional<std::string>& value = std::nullopt);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t size, uint32_t seed);
// `unit` `times` times over.
std::string Repeated(const std::string& unit, size_t times);

// The built tool folder (programs, differ, "7z.dll"), from SETUPMENDER_TOOL_DIR.
std::string ToolDir();
// The built program `name` of the tool folder ("setupmender",
// "setupmender-admin"), with ".exe" on Windows.
std::string ToolProgram(const std::string& name);
// The source tree, from SETUPMENDER_SOURCE_DIR.
std::string SourceDir();

// Compiles an NSIS script with makensis. `script` is the script text; it is
// written into `work_dir` with the payload files the caller placed there, and
// the installer is written to `out_path` (the script should use
// `OutFile "${OUTFILE}"`). Returns makensis's output on failure, empty on success.
std::string BuildInstaller(const std::string& work_dir, const std::string& script,
                           const std::string& out_path);

// The ERROR lines of a program's standard error, each as "file.cc: message".
// A line that is not a well-formed diagnostic line
// ("[MMDD/HHMMSS.mmm:ERROR:file.cc(N)] message") is kept whole, so that a
// comparison shows it. Lines may end with "\n" or "\r\n".
std::vector<std::string> ErrorLines(const std::string& err);

struct RunResult {
  // The exit code; -1 when the program could not be started or (POSIX) did
  // not end normally. On Windows a program's exit code is its 32-bit code as a
  // signed number (0xC0000005 gives -1073741819).
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), capturing both output streams.
// `env` entries "NAME=VALUE" are added to the current environment.
//
// On Windows the command line is made by the CommandLineToArgvW rules, so the
// program receives `argv` one for one. A program named without a folder that
// is not found as a Windows program (makensis, openssl, sh, ...) is a tool of
// the Linux host: under Wine it runs there through the shell, with every
// argument and `env` value that is an absolute Windows path given as its host
// path, and ends with the shell's status (128 + N for a signal N; -1 when the
// program is not found).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace testing_support
