// A differ that crashes: it writes through a null pointer, so the system ends
// it with the access violation's code, 0xC0000005, as its exit code. Its
// unhandled-exception filter lets the process end at once, without an error
// report or a debugger (Wine would otherwise start winedbg, whose crash report
// lands in the tool's output).
#include <windows.h>

namespace {

LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

int main() {
  SetUnhandledExceptionFilter(EndWithTheExceptionCode);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
