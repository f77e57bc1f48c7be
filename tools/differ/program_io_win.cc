#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>

#include "platform/long_path_win.h"
#include "platform/process.h"
#include "platform/system_library.h"
#include "platform/text.h"
#include "tools/differ/program_io.h"

namespace differ {
namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// "what path: the system's text (code)" for the thread's last error.
std::string SystemError(const std::string& what, const std::filesystem::path& path) {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
    message.pop_back();
  }
  return what + " " + PathText(path) + ": " + (message.empty() ? "" : Utf8(message) + " ") + "(error " +
         std::to_string(code) + ")";
}

// The temporary file being written, removed when Ctrl+C ends the program. The
// handler runs on a thread of its own; the flag says the name is complete.
wchar_t g_temp_path[32768];
std::atomic<bool> g_temp_set{false};

BOOL WINAPI RemoveTempOnInterrupt(DWORD) {
  if (g_temp_set.load()) DeleteFileW(g_temp_path);
  return FALSE;  // the default handler then ends the process
}

}  // namespace

void RestrictLibrarySearch() { platform::RestrictLibrarySearch(); }

std::vector<std::filesystem::path> ProgramArguments(int, char**) {
  // Split by the CommandLineToArgvW rules without shell32, which would bring
  // user32 and more along at load time.
  const std::vector<std::u16string> argv = platform::SplitCommandLine(platform::AsUtf16(GetCommandLineW()));
  std::vector<std::filesystem::path> args;
  for (size_t i = 1; i < argv.size(); ++i) args.emplace_back(platform::Utf16ToWide(argv[i]));
  return args;
}

std::string PathText(const std::filesystem::path& path) { return Utf8(path.native()); }

// A console handle has a console mode; files, pipes and NUL do not.
bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

InputFile::InputFile(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(platform::ExtendedLengthPath(path.native()).c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw IoFailure(SystemError("cannot open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    throw IoFailure("not a regular file: " + PathText(path));
  }
  uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  size_ = static_cast<size_t>(size);
  // An empty file cannot be mapped; it needs no mapping.
  if (size_ > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) {
      std::string message = SystemError("cannot read", path);
      if (mapping) CloseHandle(mapping);
      CloseHandle(file);
      throw IoFailure(message);
    }
    CloseHandle(mapping);  // the view keeps the mapping alive
    data_ = static_cast<const uint8_t*>(view);
  }
  CloseHandle(file);
}

InputFile::~InputFile() {
  if (data_) UnmapViewOfFile(data_);
}

void InputFile::ReleasePages() const {
  // Unlocking pages that are not locked takes them out of the working set
  // (the call then reports that they were not locked).
  if (data_) VirtualUnlock(const_cast<uint8_t*>(data_), size_);
}

void RemovePartialOutputOnInterrupt() { SetConsoleCtrlHandler(RemoveTempOnInterrupt, TRUE); }

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
  // A sibling no other writer picks: the target's name, ".partial-" and a
  // random number, created only if it does not exist yet.
  std::random_device random;
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    wchar_t suffix[32];
    swprintf(suffix, 32, L".partial-%08x", random());
    temp = platform::ExtendedLengthPath(path.native() + suffix);
    if (temp.size() >= std::size(g_temp_path)) throw IoFailure("path too long: " + PathText(path));
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) throw IoFailure(SystemError("cannot create a file beside", path));
  temp_ = temp;
  handle_ = file;
  std::memcpy(g_temp_path, temp.c_str(), (temp.size() + 1) * sizeof(wchar_t));
  g_temp_set.store(true);
}

OutputFile::~OutputFile() {
  if (committed_) return;
  if (handle_) CloseHandle(handle_);
  DeleteFileW(temp_.c_str());
  g_temp_set.store(false);
}

void OutputFile::Fail(const std::string& message) {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
  DeleteFileW(temp_.c_str());
  g_temp_set.store(false);
  committed_ = true;  // nothing left to remove
  throw IoFailure(message);
}

void OutputFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_, data.data() + done, chunk, &written, nullptr) || written == 0) {
      Fail(SystemError("cannot write", temp_));
    }
    done += written;
  }
  if (!FlushFileBuffers(handle_)) Fail(SystemError("cannot flush", temp_));
}

void OutputFile::Commit() {
  const BOOL closed = CloseHandle(handle_);
  handle_ = nullptr;
  if (!closed) Fail(SystemError("cannot write", temp_));
  // Write-through: the rename is on disk when the call returns.
  if (!MoveFileExW(temp_.c_str(), platform::ExtendedLengthPath(path_.native()).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Fail(SystemError("cannot replace", path_));
  }
  committed_ = true;
  g_temp_set.store(false);
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data) {
  OutputFile out(path);
  out.Write(data);
  out.Commit();
}

}  // namespace differ
