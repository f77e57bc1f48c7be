// Another program holding a lock: takes the mutex named by its first argument,
// sets the event named by its second, and holds the mutex until it is ended.
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto wide = [](const char* text) {
    std::wstring out(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), int(out.size()));
    out.pop_back();
    return out;
  };
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(argv[2]).c_str());
  if (!ready || !SetEvent(ready)) return 1;
  Sleep(INFINITE);
  return 0;
}
