// Tells whether the handle value given as its argument is open in this
// process: exit code 1 when it is (the handle was inherited), 0 when not, 2
// on a bad argument.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto value = static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10));
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
}
