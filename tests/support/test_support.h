// Shared helpers for the tests: temporary folders, fixture files, installers
// built with makensis, and running the tool's programs.
#pragma once

#include <cstdint>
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

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Writes `text` to `path` and makes it executable. Throws on failure.
void WriteExecutable(const std::string& path, const std::string& text);

// Sets (or, with no value, unsets) an environment variable for the life of the
// object and restores the earlier state afterwards.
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

// The built tool folder (programs, differ, "7z.dll"), from SETUPMENDER_TOOL_DIR.
std::string ToolDir();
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
// comparison shows it.
std::vector<std::string> ErrorLines(const std::string& err);

struct RunResult {
  int exit_code = -1;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), capturing both output streams.
// `env` entries "NAME=VALUE" are added to the current environment.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace testing_support
