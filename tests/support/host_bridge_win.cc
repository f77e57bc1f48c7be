#include "tests/support/host_bridge.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>

namespace testing_support {

namespace {

using WineGetVersion = const char*(__cdecl*)();
using WineGetUnixFileName = char*(__cdecl*)(const wchar_t*);
using WineGetDosFileName = wchar_t*(__cdecl*)(const char*);

// Null both when the module is not loaded and when it lacks the export, so callers need one check.
// GetModuleHandleW adds no reference, so there is nothing to release.
template <typename F>
F WineExport(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// A text the shell takes literally: single quotes, each quote in it as '\''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted run, adds an escaped quote and opens a new run: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The name goes unquoted into an export line of the script, so it must be a plain shell
// identifier; only the value can be quoted.
bool IsShellName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string CurrentFolder() {
  // With no buffer the call returns the size including the terminator; the second call returns the
  // length without it, so the resize drops the trailing null.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(size, L'\0');
  dir.resize(GetCurrentDirectoryW(size, dir.data()));
  return Narrow(dir);
}

}  // namespace

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The length is passed explicitly, so no terminator is counted or written. A length of zero
  // makes the call fail, hence the early return for empty text.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool UnderWine() {
  static const bool wine = WineExport<WineGetVersion>(L"ntdll.dll", "wine_get_version") != nullptr;
  return wine;
}

std::optional<std::string> WineHostPath(const std::string& windows_path) {
  auto to_unix = WineExport<WineGetUnixFileName>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!to_unix) return std::nullopt;
  char* unix_path = to_unix(Widen(windows_path).c_str());
  if (!unix_path) return std::nullopt;
  std::string out = unix_path;
  // Wine allocates the name on the process heap, so it is freed there, after the copy.
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

bool IsAbsoluteWindowsPath(const std::string& text) {
  if (text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
      text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  // A lone "\\" is too short and is refused. A drive without a slash, such as "C:a", fails the
  // test above because it depends on that drive's current folder.
  return text.size() >= 3 && text[0] == '\\' && text[1] == '\\';
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::wstring& arg = argv[i];
    if (i > 0) line += L' ';
    if (i == 0) {
      // The program name ends at the next quotation mark; backslashes in it
      // are literal.
      line += L'"' + arg + L'"';
      continue;
    }
    // An empty argument has to be quoted too, or it would vanish from the line and shift the ones
    // after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    // Counts backslashes not yet written, because how many to write depends on what follows. For
    // a\"b the one pending backslash becomes 2 * 1 + 1 = 3 before the mark; in a\b it stays one.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quotation mark are doubled and the mark escaped;
      // elsewhere they stand for themselves.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing mark every backslash is doubled.
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

namespace {

constexpr char kStandInMark[] = "SMSCRIPT";
// Leaves out the literal's terminating null, giving 8.
constexpr size_t kMarkSize = sizeof kStandInMark - 1;

}  // namespace

std::string StandInTrailer(const std::string& script) {
  std::string out = script;
  uint64_t size = script.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + kStandInMark;
}

std::optional<std::string> StandInScript(const std::string& image) {
  // The length test comes first so that neither this offset nor size_at below can wrap around.
  if (image.size() < 8 + kMarkSize || image.compare(image.size() - kMarkSize, kMarkSize, kStandInMark) != 0) {
    return std::nullopt;
  }
  const size_t size_at = image.size() - kMarkSize - 8;
  uint64_t size = 0;
  // Reads from the highest byte down, the reverse of the order StandInTrailer writes them in.
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(image[size_at + i]);
  // A size larger than the bytes before the size field cannot be genuine, and would wrap the start
  // position in the next line.
  if (size > size_at) return std::nullopt;
  return image.substr(size_at - size, size);
}

RunResult RunOnHost(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  auto to_dos = WineExport<WineGetDosFileName>(L"kernel32.dll", "wine_get_dos_file_name");
  if (!UnderWine() || !to_dos) {
    result.err = "programs of the Linux host can only be run under Wine";
    return result;
  }
  if (argv.empty()) throw std::invalid_argument("RunOnHost: no program");

  TempDir work;
  const std::optional<std::string> host_work = WineHostPath(work.path());
  if (!host_work) throw std::runtime_error("no host path for " + work.path());
  const std::string out = *host_work + "/out", err = *host_work + "/err";
  const std::string status_part = *host_work + "/status.part", status = *host_work + "/status";

  std::string script;
  if (std::optional<std::string> cwd = WineHostPath(CurrentFolder())) {
    script += "cd " + ShellQuote(*cwd) + " 2>/dev/null\n";
  }
  for (const std::string& entry : env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c". Without any '=' the name is the whole
    // entry, and the check below throws before eq + 1 is used.
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (eq == std::string::npos || !IsShellName(name)) throw std::invalid_argument("bad environment entry " + entry);
    script += "export " + name + "=" + ShellQuote(entry.substr(eq + 1)) + "\n";
  }
  // The shell's own messages (such as "Killed" for a program a signal ended)
  // are not the program's output: they go nowhere. The program runs in a
  // subshell that redirects itself, since the shell writes such a message to
  // the redirected standard error of the command it ran.
  script +=
      "exec 2>/dev/null\n"
      "if command -v \"$1\" >/dev/null 2>&1; then\n"
      "  (exec </dev/null >" + ShellQuote(out) + " 2>" + ShellQuote(err) + "; exec \"$@\")\n"
      "  status=$?\n"
      "else\n"
      "  echo \"$1: not found on the host\" >" + ShellQuote(err) + "\n"
      "  status=-1\n"
      "fi\n"
      "echo $status >" + ShellQuote(status_part) + "\n"
      "mv -f " + ShellQuote(status_part) + " " + ShellQuote(status) + "\n";
  WriteFile(work.Join("run.sh"), script);

  // CreateProcessW needs a Windows path even for a host program, so the shell's path is
  // translated.
  wchar_t* shell = to_dos("/bin/sh");
  if (!shell) throw std::runtime_error("no Windows path for /bin/sh");
  const std::wstring shell_path = shell;
  HeapFree(GetProcessHeap(), 0, shell);

  // The first element is the shell's own name and the second its script, so argv[0] arrives as $1
  // and "$@" is the whole of argv, which the script relies on.
  std::vector<std::wstring> wide = {L"sh", Widen(*host_work + "/run.sh")};
  for (const std::string& a : argv) wide.push_back(Widen(a));
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring command_line = BuildCommandLine(wide);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(shell_path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    result.err = "cannot start the host shell: error " + std::to_string(GetLastError());
    return result;
  }
  // Wine hands back no handles for a host program; close any it might give.
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);

  // Waits without a time limit, like a wait for a child process; the test's
  // own time limit ends a program that never returns.
  const std::wstring status_path = Widen(work.Join("status"));
  // The pause doubles from 1 ms through 16 to 32 and then stays there: short programs are noticed
  // quickly and long ones cost little polling.
  DWORD pause = 1;
  while (GetFileAttributesW(status_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Sleep(pause);
    if (pause < 20) pause *= 2;
  }
  // Reading is complete only now, since the status appears after the program has ended. For a
  // program that was not found the script creates no "out" file, so each file is tested before it
  // is read.
  result.exit_code = std::stoi(ReadFile(work.Join("status")));
  if (FileExists(work.Join("out"))) result.out = ReadFile(work.Join("out"));
  if (FileExists(work.Join("err"))) result.err = ReadFile(work.Join("err"));
  return result;
}

}  // namespace testing_support
