// The Windows side of the test helpers: folders, environment and child
// processes through Win32, and the tools of the Linux host through Wine.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/host_bridge.h"
#include "tests/support/test_support.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Reads the thread's last error, so call it before another Win32 call can overwrite that.
std::string ErrorText(const std::string& what) { return what + ": error " + std::to_string(GetLastError()); }

// A handle closed when the object goes away.
class Handle {
 public:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; folding both into
  // null lets one bool test cover them.
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size needed, with nothing usable in the buffer.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error(ErrorText("GetTempPathW failed"));
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The process id fills the upper half, and the counter tells apart folders made within one
    // tick. Process 4, tick 1 and counter 2 give 17179869184 ^ 256 ^ 2 = 17179869442.
    const unsigned long long tag = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                   (GetTickCount64() << 8) ^ counter.fetch_add(1);
    const std::wstring dir = std::wstring(base) + L"setupmender-test-" + std::to_wstring(tag);
    // Creation fails when the name exists, so success proves the folder is new and belongs to this
    // object. Only a name clash is worth another attempt.
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      path_ = Narrow(dir);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error(ErrorText("cannot make a temporary folder"));
  }
  throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
  std::error_code ec;
  const fs::path root(Widen(path_));
  // Clear read-only attributes first so read-only fixtures can be removed.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(root, ec);
}

void WriteExecutable(const std::string& path, const std::string& text) { WriteFile(path, text); }

void WriteScriptProgram(const std::string& path, const std::string& body) {
  const std::string stand_in = PathJoin(TestProgramDir(), "test_stand_in.exe");
  // Windows ignores bytes that follow a program's image, so the copy still starts; it then reads
  // its own file to find the script.
  WriteFile(path, ReadFile(stand_in) + StandInTrailer("#!/bin/sh\n" + body));
}

std::string HostPath(const std::string& path) {
  std::optional<std::string> host = WineHostPath(path);
  if (!host) throw std::runtime_error("no host path for " + path + " (host paths exist only under Wine)");
  return *host;
}

void MakeSymlink(const std::string& target, const std::string& link) {
  // RunOnHost is called directly, without RunProgram's path conversion, so both paths are
  // converted here.
  RunResult r = RunOnHost({"ln", "-s", HostPath(target), HostPath(link)}, {});
  if (r.exit_code != 0) throw std::runtime_error("cannot link " + link + ": " + r.err);
}

std::string TestProgramDir() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) throw std::runtime_error(ErrorText("GetModuleFileNameW failed"));
    // A truncated path returns the full buffer size, so only a smaller result is complete.
    // Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  return Narrow(fs::path(exe).parent_path().wstring());
}

ScopedFileLock::ScopedFileLock(const std::string& path) {
  // Sharing read and write access lets other processes open the file and wait for the lock instead
  // of failing here.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(ErrorText("cannot open " + path));
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the current holder. The range starts at
  // offset 0 and may reach past the end, so an empty file can be locked.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    // The message is built before CloseHandle, which could change the last error.
    const std::string why = ErrorText("cannot lock " + path);
    CloseHandle(h);
    throw std::runtime_error(why);
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

ScopedFileLock::~ScopedFileLock() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  // The range must match the locked one. Unlocking explicitly frees waiting processes at once,
  // while Windows may release a closed handle's locks later.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(h);
}

// _wputenv_s changes the CRT's environment and the process environment
// together. Windows keeps no empty variables: an empty value removes one.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  const std::wstring wide_name = Widen(name);
  // An unset variable leaves saved_ empty, which makes the destructor remove the variable again.
  if (const wchar_t* v = _wgetenv(wide_name.c_str())) saved_ = Narrow(v);
  _wputenv_s(wide_name.c_str(), value ? Widen(*value).c_str() : L"");
}

ScopedEnv::~ScopedEnv() { _wputenv_s(Widen(name_).c_str(), saved_ ? Widen(*saved_).c_str() : L""); }

namespace {

// A program named without a folder that Windows cannot find is a tool of the
// Linux host.
bool IsHostTool(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return false;
  wchar_t found[MAX_PATH];
  // Zero means not found. A path too long for `found` returns the size needed, which still counts
  // as found; the buffer's content is not used.
  return SearchPathW(nullptr, Widen(program).c_str(), L".exe", MAX_PATH, found, nullptr) == 0;
}

// Tests the text as a whole, so a path behind a prefix, as in "-DOUTFILE=...", is left for the
// caller to convert.
std::string ToHostForm(const std::string& text) { return IsAbsoluteWindowsPath(text) ? HostPath(text) : text; }

// This process's environment with `add` ("NAME=VALUE") set, as a block for
// CreateProcessW: names compare without case, and the block is sorted by name.
std::wstring EnvironmentBlock(const std::vector<std::string>& add) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  // Searching from index 1 gives "=C:" for "=C:=C:\work" and "PATH" for "PATH=x".
  auto name_of = [](const std::wstring& entry) {
    // Entries of the per-drive folders start with "=" ("=C:=C:\...").
    return entry.substr(0, entry.find(L'=', 1));
  };
  for (const std::string& a : add) {
    const std::wstring entry = Widen(a);
    const std::wstring name = name_of(entry);
    // Adding "Path=x" thus replaces an existing "PATH=y" instead of leaving two entries for one
    // variable.
    std::erase_if(entries, [&](const std::wstring& e) {
      return CompareStringOrdinal(name_of(e).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
    entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(name_of(a).c_str(), -1, name_of(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& e : entries) out += e + L'\0';
  // The second null ends the block: "A=1" and "B=2" become "A=1\0B=2\0\0".
  out += L'\0';
  return out;
}

HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable; without it the child could not use the handle as a
  // standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("RunProgram: no program");
  if (IsHostTool(argv[0])) {
    std::vector<std::string> host_argv, host_env;
    for (const std::string& a : argv) host_argv.push_back(ToHostForm(a));
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      // Only the value is converted, so the name and its "=" stay as they are.
      host_env.push_back(eq == std::string::npos ? e : e.substr(0, eq + 1) + ToHostForm(e.substr(eq + 1)));
    }
    return RunOnHost(host_argv, host_env);
  }

  RunResult result;
  // Output goes to temporary files so a chatty child can never block on a pipe.
  TempDir io;
  const std::wstring out_path = Widen(io.Join("out")), err_path = Widen(io.Join("err"));
  {
    // NUL gives end of file at once, so a child that reads its input does not wait for a console.
    Handle in(InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING));
    Handle out(InheritableFile(out_path, GENERIC_WRITE, CREATE_ALWAYS));
    Handle err(InheritableFile(err_path, GENERIC_WRITE, CREATE_ALWAYS));
    if (!in || !out || !err) throw std::runtime_error(ErrorText("cannot make output files"));

    std::vector<std::wstring> wide;
    for (const std::string& a : argv) wide.push_back(Widen(a));
    // CreateProcessW may write into the command line, so it has to be a modifiable string.
    std::wstring command_line = BuildCommandLine(wide);
    std::wstring block;
    // With no additions the block stays unused and the null passed below lets the child inherit
    // this environment.
    if (!env.empty()) block = EnvironmentBlock(env);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    // CREATE_UNICODE_ENVIRONMENT is needed because the block holds wide characters.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        env.empty() ? nullptr : block.data(), nullptr, &si, &pi)) {
      // A failed start is returned, not thrown: exit_code stays -1 and the reason stands in `err`.
      result.err = ErrorText("cannot start " + argv[0]);
      return result;
    }
    // These objects take over both handles, so every return below closes them.
    Handle process(pi.hProcess), thread(pi.hThread);
    if (!process) {
      // Wine started a file that is no Windows program as a host program,
      // which it does not track.
      result.err = argv[0] + " is no Windows program; Wine started it on the host without a process to wait for";
      return result;
    }
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  }
  // The scope above has closed this process's own handles to the files, and the child has ended,
  // so its output is complete.
  result.out = ReadFile(io.Join("out"));
  result.err = ReadFile(io.Join("err"));
  return result;
}

}  // namespace testing_support
