// The stand-in for a component in a test's folder on Windows, written by
// WriteScriptProgram: it runs the shell script carried after its own image on
// the Linux host (through Wine) with the arguments it was started with,
// passes on the script's output and ends with the script's exit status.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/host_bridge.h"
#include "tests/support/test_support.h"

namespace {

void Put(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  for (size_t at = 0; h && h != INVALID_HANDLE_VALUE && at < bytes.size(); at += written) {
    if (!::WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) break;
  }
}

int Fail(const std::string& why) {
  Put(STD_ERROR_HANDLE, "test stand-in: " + why + "\n");
  return 126;
}

}  // namespace

int main() {
  namespace ts = testing_support;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  if (self.empty()) return Fail("cannot find its own file");
  std::optional<std::string> script = ts::StandInScript(ts::ReadFile(ts::Narrow(self)));
  if (!script) return Fail("carries no script");

  ts::TempDir work;
  const std::string script_path = work.Join("script.sh");
  ts::WriteFile(script_path, *script);

  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!wargv) return Fail("cannot read its command line");
  std::vector<std::string> argv = {"sh", ts::HostPath(script_path)};
  for (int i = 1; i < argc; ++i) argv.push_back(ts::Narrow(wargv[i]));
  LocalFree(wargv);

  ts::RunResult r = ts::RunOnHost(argv, {});
  Put(STD_OUTPUT_HANDLE, r.out);
  Put(STD_ERROR_HANDLE, r.err);
  return r.exit_code;
}
