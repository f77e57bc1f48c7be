// The differ program's dealings with the operating system: its arguments, its
// input files and its output file. POSIX in program_io_posix.cc, Windows in
// program_io_win.cc. Every failure throws IoFailure with one line of text that
// names the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace differ {

struct IoFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called first thing in main. On Windows, restricts where libraries the
// program loads by name are looked for to the system folder, so a file of
// such a name beside the differ never runs; nothing on POSIX.
void RestrictLibrarySearch();

// The program's arguments after its own name, as the system passed them (on
// Windows the UTF-16 command line, so any path arrives intact).
std::vector<std::filesystem::path> ProgramArguments(int argc, char** argv);

// A path in UTF-8, for messages.
std::string PathText(const std::filesystem::path& path);

// A whole input file, mapped read-only: the differ reads its inputs from start
// to end and the old file at random, without copying them.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Lets the file's pages leave the process's resident memory; the bytes stay
  // readable (read from the file again when touched).
  void ReleasePages() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Whether standard error is a terminal (a console on Windows), where gen
// shows its progress.
bool StandardErrorIsTerminal();

// Has an interrupt (Ctrl+C, or a termination signal on POSIX) remove the
// temporary file WriteFileAtomically is writing before the program ends.
void RemovePartialOutputOnInterrupt();

// A new version of a file, written to a temporary sibling of `path` that
// Commit renames over `path`, so `path` never holds a partial file. Until
// Commit, `path` keeps what it had; the temporary file is removed when the
// object goes without a Commit (and on a failure of any step).
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path);  // creates the temporary file
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes the whole content and flushes it to disk; called once.
  void Write(std::span<const uint8_t> data);
  // Puts the written file in place of `path`, on disk when it returns.
  void Commit();

 private:
  std::filesystem::path path_;
  std::filesystem::path temp_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool committed_ = false;
  void Fail(const std::string& message);
};

// Writes `data` to `path` through an OutputFile.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data);

}  // namespace differ
